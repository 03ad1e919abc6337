// The graph store: construction, slots, upsert and removal with their
// limits, source replacement, links and stored link maps.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/document.h"

namespace morix {
namespace {

// Drives a graph through upserts, removals, source replacements, links and restored link maps, and
// compares its state with hand-worked values or a simple model. Changing calls return a result
// holding a bool or a summary, so a test must tell a refusal (no value) from a no-op (false). A
// successful change moves the revision by one, however many documents it touches, while restoring
// links leaves it alone. Setting the revision to this maximum leaves no room for another step,
// which shows which calls still succeed there. After many of the changes, a shared check rebuilds
// the term, source and byte totals from the stored nodes and compares them with the graph's
// indexes.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Document Doc(std::string id, std::string source, std::string text, uint64_t start_line = 1) {
  return Document{std::move(id), std::move(source), std::move(text), start_line};
}

// prefix + decimal n (spelled out: GCC 12 warns falsely on "lit" + to_string).
std::string Name(const char* prefix, uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The check is non-fatal because gtest's fatal assertions can only be used in functions that
// return void. The graph is moved out of the result, so callers own it outright.
ContextGraph NewGraph(GraphLimits limits = {}) {
  auto g = ContextGraph::Create("test", limits);
  EXPECT_TRUE(g);
  return std::move(*g);
}

// True only if the upsert succeeded and changed the graph. Storing an identical document again
// gives false here although the call itself did not fail, so tests of no-ops call Upsert directly.
bool Stored(ContextGraph& g, Document d) {
  auto r = g.Upsert(std::move(d));
  return r && *r;
}

// Copies the ids into strings, so the list stays usable after the graph changes. The expected
// lists in the tests are in sorted order, so they also hold documents() to iterating by id.
std::vector<std::string> Ids(const ContextGraph& g) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : g.documents()) ids.emplace_back(id);
  return ids;
}

std::vector<std::string> SourceIdList(const ContextGraph& g, std::string_view source) {
  std::vector<std::string> ids;
  for (std::string_view id : g.SourceDocuments(source)) ids.emplace_back(id);
  return ids;
}

// Keeps the order in which the graph lists the edges, by kind and then by target, so comparing
// with a literal list checks the order as well as the contents.
std::vector<std::pair<EdgeKind, std::string>> LinkList(const ContextGraph& g, std::string_view id) {
  std::vector<std::pair<EdgeKind, std::string>> out;
  for (const Edge& e : g.LinksFrom(id)) out.emplace_back(e.kind, e.target);
  return out;
}

// In the reverse lists the target field of an edge names the document the link comes from, so the
// strings collected here are origins.
std::vector<std::pair<EdgeKind, std::string>> ClosureOrigins(const ContextGraph& g, std::string_view id) {
  std::vector<std::pair<EdgeKind, std::string>> out;
  for (const Edge& e : g.ClosureLinksTo(id)) out.emplace_back(e.kind, e.target);
  return out;
}

// Every index agrees with the stored nodes.
void ExpectConsistent(const ContextGraph& g) {
  size_t occupied = 0;
  // Freed slots stay in the range and give null, so they are skipped and not counted. Each
  // occupied slot must lead to a node that knows its own slot, and looking up that node's id must
  // lead back to the same node.
  for (uint64_t slot = 0; slot < g.slot_count(); ++slot) {
    const DocumentNode* n = g.NodeAt(slot);
    if (!n) continue;
    ++occupied;
    EXPECT_EQ(n->index(), slot);
    EXPECT_EQ(g.Find(n->id()), n);
  }
  EXPECT_EQ(occupied, g.document_count());

  // Maps each term to its pairs of slot and weight, gathered from the nodes alone. A multiset is
  // used so that a posting entered twice is seen as a difference rather than merged away.
  std::map<std::string, std::multiset<std::pair<uint64_t, int>>> expected;
  std::map<std::string, std::set<std::string>> sources;
  uint64_t bytes = 0;
  for (const auto& [id, node] : g.documents()) {
    for (const auto& [term, occ] : node->SortedTerms()) expected[std::string(term)].insert({node->index(), occ.weight});
    sources[std::string(node->source())].insert(std::string(id));
    bytes += node->text().size();
  }
  // Equal counts together with the loop below rule out leftovers: if each expected term has its
  // postings and the number of terms is the same, no term without a document can remain in the
  // index.
  EXPECT_EQ(g.term_count(), expected.size());
  for (const auto& [term, want] : expected) {
    std::multiset<std::pair<uint64_t, int>> got;
    for (Posting p : g.Postings(term)) got.insert({p.slot(), p.weight()});
    EXPECT_EQ(got, want) << term;
  }
  std::map<std::string, std::set<std::string>> indexed;
  for (const auto& [source, ids] : g.sources()) {
    // A source whose last document has left must vanish from the map; an empty entry is an error
    // even though it lists nothing wrong.
    EXPECT_FALSE(ids.empty());
    for (std::string_view id : ids) indexed[source].insert(std::string(id));
  }
  EXPECT_EQ(indexed, sources);
  EXPECT_EQ(g.total_text_bytes(), bytes);
}

// ---------------------------------------------------------------------------
// Construction

TEST(GraphCreateTest, EmptyGraph) {
  ContextGraph g = NewGraph();
  EXPECT_EQ(g.name(), "test");
  EXPECT_EQ(g.revision(), 0u);
  EXPECT_EQ(g.document_count(), 0u);
  EXPECT_EQ(g.slot_count(), 0u);
  EXPECT_EQ(g.total_text_bytes(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(g.edges_empty());
  EXPECT_EQ(g.term_count(), 0u);
  EXPECT_TRUE(g.Postings("anything").empty());
}

TEST(GraphCreateTest, DomainAndLimits) {
  // The name may be up to 256 bytes and, unlike a document id, may hold spaces and control
  // characters. Only an empty or longer name is refused.
  EXPECT_TRUE(ContextGraph::Create(std::string(256, 'd'), {}));
  EXPECT_TRUE(ContextGraph::Create("with spaces\x01\t", {}));
  EXPECT_EQ(ContextGraph::Create("", {}).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(ContextGraph::Create(std::string(257, 'd'), {}).error(), WorkerError::kInvalidInput);
  // Sets one of the five limits to zero per round. The limits are created anew inside the loop, so
  // the other four keep their defaults and the refusal can only come from the chosen field.
  for (int field = 0; field < 5; ++field) {
    GraphLimits l;
    uint64_t* fields[] = {&l.max_documents, &l.max_document_bytes, &l.max_total_bytes, &l.max_edges_per_document,
                          &l.max_edges};
    *fields[field] = 0;
    EXPECT_EQ(ContextGraph::Create("d", l).error(), WorkerError::kInvalidInput) << field;
    EXPECT_EQ(ContextGraph::CreateProposal(l).error(), WorkerError::kInvalidInput) << field;
  }
  auto p = ContextGraph::CreateProposal({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name(), "proposal-validation");
}

TEST(GraphLimitsTest, DefaultsFromLimits) {
  GraphLimits d = GraphLimits::From(Limits{});
  EXPECT_EQ(d.max_documents, 100000u);
  EXPECT_EQ(d.max_document_bytes, 262144u);
  EXPECT_EQ(d.max_total_bytes, 268435456u);
  EXPECT_EQ(d.max_edges_per_document, 128u);
  EXPECT_EQ(d.max_edges, 1000000u);
  Limits some;
  some.max_total_bytes = 5;
  // A zero that was set is carried over and does not fall back to the default, so From itself
  // succeeds and the refusal comes later, when Create sees the zero limit.
  some.max_edges = 0;
  some.cache_entries = 0;
  GraphLimits g = GraphLimits::From(some);
  EXPECT_EQ(g.max_total_bytes, 5u);
  EXPECT_EQ(g.max_edges, 0u);
  EXPECT_EQ(g.max_documents, 100000u);
  EXPECT_FALSE(ContextGraph::Create("d", g));
}

// ---------------------------------------------------------------------------
// Slots and indexes

TEST(GraphSlotsTest, LastFreedFirst) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "one")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "two")));
  ASSERT_TRUE(Stored(g, Doc("c", "s", "three")));
  EXPECT_EQ(g.Find("a")->index(), 0u);
  EXPECT_EQ(g.Find("b")->index(), 1u);
  EXPECT_EQ(g.Find("c")->index(), 2u);
  // Slot 0 is freed first and slot 2 second. The free slots act as a stack, so "d" takes 2 and "e"
  // takes 0, and the slot count stays at 3 because no new slot is needed.
  ASSERT_TRUE(*g.Remove("a"));
  ASSERT_TRUE(*g.Remove("c"));
  EXPECT_EQ(g.NodeAt(0), nullptr);
  EXPECT_EQ(g.NodeAt(2), nullptr);
  ASSERT_TRUE(Stored(g, Doc("d", "s", "four")));
  ASSERT_TRUE(Stored(g, Doc("e", "s", "five")));
  EXPECT_EQ(g.Find("d")->index(), 2u);
  EXPECT_EQ(g.Find("e")->index(), 0u);
  EXPECT_EQ(g.slot_count(), 3u);
  // A slot number past the end gives null, just like a freed slot.
  EXPECT_EQ(g.NodeAt(7), nullptr);
  ExpectConsistent(g);
}

TEST(GraphSlotsTest, RemovalDropsEmptySourceAndTerm) {
  ContextGraph g = NewGraph();
  // The two texts share one word, so removing "a" must delete the term "unique" entirely but only
  // shorten the list of "shared" to the posting of "b".
  ASSERT_TRUE(Stored(g, Doc("a", "only", "unique shared")));
  ASSERT_TRUE(Stored(g, Doc("b", "other", "shared")));
  EXPECT_NE(g.FindTerm("unique"), kNoTerm);
  ASSERT_TRUE(*g.Remove("a"));
  EXPECT_EQ(g.FindTerm("unique"), kNoTerm);
  EXPECT_TRUE(g.Postings("unique").empty());
  EXPECT_EQ(g.Postings("shared").size(), 1u);
  EXPECT_TRUE(g.SourceDocuments("only").empty());
  EXPECT_EQ(g.sources().count("only"), 0u);
  EXPECT_EQ(SourceIdList(g, "other"), (std::vector<std::string>{"b"}));
  ExpectConsistent(g);
}

// Swap-removal moves other postings around; after many changes every
// posting must still sit where its slot records it.
TEST(GraphSlotsTest, IndexesStayExactUnderChurn) {
  ContextGraph g = NewGraph();
  const char* words[] = {"common", "alpha", "beta", "gamma", "delta", "fooBar", "x_y", "\xc3\xa9t\xc3\xa9"};
  // The fixed seed gives the same number sequence on each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(99);
  std::map<std::string, Document> model;
  for (int step = 0; step < 1500; ++step) {
    std::string id = Name("d", rng() % 40);
    if (rng() % 4 == 0) {
      auto r = g.Remove(id);
      ASSERT_TRUE(r);
      // Erasing from the model gives 1 exactly when the document was stored, which is also when
      // Remove must report true. The comparison thus updates the model in the same step.
      EXPECT_EQ(*r, model.erase(id) == 1);
    } else {
      std::string text;
      for (size_t i = 0, n = 1 + rng() % 12; i < n; ++i) {
        text += words[rng() % std::size(words)];
        text += rng() % 3 == 0 ? "\n" : " ";
      }
      Document d = Doc(id, Name("src", rng() % 3), text);
      auto r = g.Upsert(d);
      ASSERT_TRUE(r);
      auto it = model.find(id);
      // The expectation needs the model as it was before this step, so the lookup comes before the
      // assignment below. An upsert must report true for a new id or a differing document and
      // false for an equal one.
      EXPECT_EQ(*r, it == model.end() || !(it->second == d));
      model[id] = d;
    }
    if (step % 50 == 0) ExpectConsistent(g);
  }
  ExpectConsistent(g);
  ASSERT_EQ(g.document_count(), model.size());
  for (const auto& [id, d] : model) EXPECT_EQ(g.Find(id)->document(), d);
}

// Thousands of distinct terms coming and going: the term table grows and
// deletes entries mid-chain, ids are reused, and long posting lists grow
// and shrink. A term must be found exactly while a stored text holds it.
TEST(GraphSlotsTest, ManyTermsComeAndGo) {
  ContextGraph g = NewGraph();
  std::mt19937 rng(11);
  std::map<std::string, std::set<std::string>> terms_of;  // id -> terms of its text
  constexpr int kWords = 3000;
  for (int step = 0; step < 3000; ++step) {
    std::string id = Name("d", rng() % 200);
    if (rng() % 3 == 0) {
      // Only success is checked here, not the bool inside, because the drawn id may be absent and
      // removing an absent document is not an error.
      ASSERT_TRUE(g.Remove(id));
      terms_of.erase(id);
    } else {
      std::string text;
      std::set<std::string> terms;
      for (size_t i = 0, n = 1 + rng() % 40; i < n; ++i) {
        // About a quarter of the words come from just four names, which builds the long posting
        // lists. The rest are spread over 3000 names, so many of them appear and vanish with a
        // single document.
        std::string word = rng() % 4 == 0 ? Name("common", rng() % 4) : Name("w", rng() % kWords);
        terms.insert(word);
        text += word + (rng() % 5 == 0 ? "\n" : " ");
      }
      ASSERT_TRUE(g.Upsert(Doc(id, "s", text)));
      terms_of[id] = std::move(terms);
    }
    if (step % 500 == 499) {
      ExpectConsistent(g);
      // The union of the terms of the stored texts is what the table must hold. The loop below
      // asks for all 3000 words, so a term left behind after its last document fails as surely as
      // one that was lost.
      std::set<std::string> held;
      for (const auto& [doc_id, terms] : terms_of) held.insert(terms.begin(), terms.end());
      for (int w = 0; w < kWords; ++w) {
        const std::string t = Name("w", w);
        ASSERT_EQ(g.FindTerm(t) != kNoTerm, held.count(t) == 1) << t;
      }
      EXPECT_EQ(g.term_count(), held.size());
    }
  }
}

// Past 2^16 distinct terms a node's ids need three bytes, so its terms are
// sorted in more passes; every document must still find each of its terms
// and its posting must carry the right weight.
TEST(GraphSlotsTest, TermIdsOfThreeBytesStaySorted) {
  ContextGraph g = NewGraph();
  constexpr int kDocs = 300;
  constexpr int kPerDoc = 240;  // 72000 distinct terms in all
  std::mt19937 rng(5);
  // Each document has its own range of 240 words, so no word is shared. The running count passes
  // 65536 inside document 273, which holds words 65520 to 65759; the documents before and after it
  // lie on either side of the boundary.
  for (int d = 0; d < kDocs; ++d) {
    std::string text;
    // Shuffled, so ids come in no order within a document.
    std::vector<int> words(kPerDoc);
    for (int i = 0; i < kPerDoc; ++i) words[i] = d * kPerDoc + i;
    std::shuffle(words.begin(), words.end(), rng);
    // Odd words are written twice and even ones once, so "t1" must end up with weight 2 and "t2"
    // with weight 1. The check below relies on the same parity.
    for (int w : words) text += Name("t", w) + (w % 2 ? " " + Name("t", w) : "") + " ";
    ASSERT_TRUE(g.Upsert(Doc(Name("d", d), "s", text)));
  }
  for (int d = 0; d < kDocs; ++d) {
    const DocumentNode* n = g.Find(Name("d", d));
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->term_count(), static_cast<size_t>(kPerDoc));
    for (int i = 0; i < kPerDoc; ++i) {
      const int w = d * kPerDoc + i;
      auto occ = n->FindTerm(Name("t", w));
      ASSERT_TRUE(occ) << w;
      EXPECT_EQ(occ->weight, w % 2 ? 2 : 1) << w;
      auto postings = g.Postings(Name("t", w));
      // The word occurs in this document alone, so its list has one posting, and that posting must
      // name the slot of this node.
      ASSERT_EQ(postings.size(), 1u);
      EXPECT_EQ(postings[0].slot(), n->index());
    }
  }
  ExpectConsistent(g);
}

// A node keeps its small term ids a byte narrower than its large ones.
// Shared words (the smallest ids) beside words of their own (ids past 2^8,
// then past 2^16) put both kinds in one node; each node must find exactly
// its own terms, by text and by id, and swap-removals in the shared
// words' long lists must find the moved postings' terms in other nodes.
TEST(GraphSlotsTest, NarrowAndWideTermIdsInOneNode) {
  ContextGraph g = NewGraph();
  constexpr int kDocs = 320;
  constexpr int kOwn = 230;  // 73600 own words in all
  std::mt19937 rng(8);
  for (int d = 0; d < kDocs; ++d) {
    std::vector<std::string> words;
    for (int c = 0; c < 12; ++c) {
      // Each document leaves out the four shared words whose number plus its own is divisible by
      // three and gets the other eight. Document 0, for example, lacks words 0, 3, 6 and 9. The
      // lambda below uses the same rule to predict what a node holds.
      if ((d + c) % 3 != 0) words.push_back(Name("shared", c));
    }
    for (int i = 0; i < kOwn; ++i) words.push_back(Name("own", d * kOwn + i));
    std::shuffle(words.begin(), words.end(), rng);
    std::string text;
    for (const std::string& w : words) text += w + (rng() % 7 == 0 ? "\n" : " ");
    ASSERT_TRUE(g.Upsert(Doc(Name("d", d), "s", text)));
  }
  // Runs once for all documents and again for the survivors of the removals. A fatal assertion in
  // here returns from the lambda only, so the remaining documents are still checked.
  auto expect_terms = [&](int d) {
    const DocumentNode* n = g.Find(Name("d", d));
    ASSERT_NE(n, nullptr);
    for (int c = 0; c < 12; ++c) {
      const TermId id = g.FindTerm(Name("shared", c));
      ASSERT_NE(id, kNoTerm);
      EXPECT_EQ(n->HasTerm(id), (d + c) % 3 != 0) << d << " " << c;
      EXPECT_EQ(n->FindTerm(Name("shared", c)).has_value(), (d + c) % 3 != 0);
    }
    // Looks for words of the document itself, of its neighbour and of one 157 places on. Only the
    // first kind may be found, so an id matched wrongly in a node shows up as a term of another
    // document.
    for (int other : {d, (d + 1) % kDocs, (d + 157) % kDocs}) {
      for (int i : {0, 1, kOwn / 2, kOwn - 1}) {
        const std::string w = Name("own", other * kOwn + i);
        const TermId id = g.FindTerm(w);
        // In the second round the other document may have been removed. Its words then have no
        // term id, so the checks below would not apply.
        if (!g.Find(Name("d", other))) continue;
        ASSERT_NE(id, kNoTerm) << w;
        EXPECT_EQ(n->HasTerm(id), other == d) << d << " " << w;
        auto occ = n->FindTerm(w);
        EXPECT_EQ(occ.has_value(), other == d) << d << " " << w;
        if (occ) {
          EXPECT_EQ(occ->weight, 1);
        }
      }
    }
    EXPECT_EQ(n->term_count(), n->SortedTerms().size());
  };
  for (int d = 0; d < kDocs; ++d) expect_terms(d);
  ExpectConsistent(g);
  std::vector<int> order(kDocs);
  for (int d = 0; d < kDocs; ++d) order[d] = d;
  std::shuffle(order.begin(), order.end(), rng);
  // Removes a random half, 160 of the 320 documents. Each removal takes postings out of the long
  // shared lists and so moves postings that belong to documents which stay.
  for (int i = 0; i < kDocs / 2; ++i) ASSERT_TRUE(*g.Remove(Name("d", order[i])));
  ExpectConsistent(g);
  for (int i = kDocs / 2; i < kDocs; ++i) expect_terms(order[i]);
}

// Posting positions take one byte per term while a list is short, then
// two, then three: nodes of every width share one list past 2^16 entries,
// and swap-removals write positions into nodes of other widths. The list
// must match the stored documents throughout.
TEST(GraphSlotsTest, PositionsOfEveryWidthSurviveRemovals) {
  ContextGraph g = NewGraph();
  constexpr int kDocs = 65536 + 300;
  for (int d = 0; d < kDocs; ++d) ASSERT_TRUE(Stored(g, Doc(Name("d", d), "s", "shared " + Name("u", d))));
  // Compares the slots in the shared list with those of the stored documents as multisets, so a
  // posting lost, left over or doubled in a swap is noticed.
  auto expect_list = [&g] {
    std::multiset<uint64_t> want, got;
    for (const auto& [id, node] : g.documents()) want.insert(node->index());
    for (Posting p : g.Postings("shared")) got.insert(p.slot());
    EXPECT_EQ(got, want);
  };
  expect_list();
  std::vector<int> order(kDocs);
  for (int d = 0; d < kDocs; ++d) order[d] = d;
  std::mt19937 rng(3);
  // Early (one-byte) nodes first, so the moved postings come from the end.
  std::shuffle(order.begin(), order.begin() + 200, rng);
  // The remaining documents are shuffled among themselves only, so the first 200 removals all hit
  // the earliest nodes.
  std::shuffle(order.begin() + 200, order.end(), rng);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(*g.Remove(Name("d", order[i])));
    // Checks after 201 and 5001 removals and once more when 999 documents are left, so the list is
    // compared both while it is still long and after it has shrunk far.
    if (i == 200 || i == 5000 || i + 1000 == order.size()) expect_list();
  }
  // All documents are gone by now, so even the term that each of them held must have been dropped.
  EXPECT_EQ(g.FindTerm("shared"), kNoTerm);
  EXPECT_EQ(g.term_count(), 0u);
}

// Arbitrary bytes (invalid UTF-8, NUL, controls) in every field: each
// call either succeeds or fails cleanly, and the indexes stay exact.
TEST(GraphSlotsTest, ArbitraryBytes) {
  // Holds whole characters as well as pieces of them, so joined atoms can form valid or broken
  // UTF-8. The NUL is built with a length, because a literal holding only a NUL would give an
  // empty string.
  const std::vector<std::string> atoms = {"a",        "Zz",           "_",     " ",         "\n",    "\r",
                                          "\t",       std::string(1, '\0'), "\xff", "\xc3",     "\xc3\xa9",
                                          "\xce\xa3", "\xe2\x84\xaa", "\xf0\x9f\x98", "fn ", "class ", "\x7f",
                                          "\xc2\x85"};
  std::mt19937 rng(5);
  auto random_text = [&](size_t max_atoms) {
    std::string t;
    // Draws from zero to max_atoms - 1 atoms, so the result can be empty. An empty id, source or
    // text is one of the inputs that Upsert has to refuse.
    for (size_t i = 0, n = rng() % max_atoms; i < n; ++i) t += atoms[rng() % atoms.size()];
    return t;
  };
  ContextGraph g = NewGraph();
  for (int step = 0; step < 2000; ++step) {
    std::string id = rng() % 8 == 0 ? random_text(3) : Name("d", rng() % 20);
    std::string source = rng() % 8 == 0 ? random_text(4) : Name("s", rng() % 3);
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto r = g.Upsert(Doc(id, source, random_text(30), 1 + rng() % 3));
        if (!r) {
          // With the default limits and at most 29 short atoms no limit can be reached, so an
          // invalid document is the only reason left for a refusal.
          EXPECT_EQ(r.error(), WorkerError::kInvalidInput);
        }
        break;
      }
      case 2: {
        std::vector<Document> docs;
        for (size_t i = 0, n = rng() % 4; i < n; ++i) {
          // The ids are drawn without regard to repeats or to the source that owns them, so some
          // batches are refused. The test accepts that but never an integrity error, which would
          // mean the graph found itself inconsistent.
          docs.push_back(Doc(Name("d", rng() % 20), source, random_text(20)));
        }
        auto r = g.ReplaceSource(source, std::move(docs));
        if (!r) {
          EXPECT_NE(r.error(), WorkerError::kIntegrity);
        }
        break;
      }
      case 3: {
        auto r = g.Link(id, Name("d", rng() % 20), static_cast<EdgeKind>(rng() % 4));
        if (!r) {
          EXPECT_EQ(r.error(), WorkerError::kInvalidInput);
        }
        break;
      }
      default:
        // Even an id that could not be stored is a legal argument here: it is not found, and the
        // call still succeeds.
        ASSERT_TRUE(g.Remove(id));
    }
    if (step % 100 == 0) ExpectConsistent(g);
  }
  ExpectConsistent(g);
}

// ---------------------------------------------------------------------------
// Upsert

TEST(UpsertTest, StoresDigestsAndCounts) {
  ContextGraph g = NewGraph();
  Document d = Doc("guide", "docs/guide.md", "Hello world\n", 3);
  ASSERT_TRUE(Stored(g, d));
  const DocumentNode* n = g.Find("guide");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->document(), d);
  // The stored digests must equal those of the free functions for the same document, so the
  // digests a node carries can be compared with digests worked out without a graph.
  EXPECT_EQ(n->digest(), *DigestDocument(d));
  EXPECT_EQ(n->text_digest(), *DigestDocumentText(d.text));
  EXPECT_EQ(g.revision(), 1u);
  EXPECT_EQ(g.total_text_bytes(), d.text.size());
  EXPECT_EQ(g.document_count(), 1u);
}

TEST(UpsertTest, IdenticalIsANoOp) {
  GraphLimits l;
  // One document fills this graph. The repeated upsert must be recognised as identical before the
  // count and the revision are tested, or it would be refused instead of giving false.
  l.max_documents = 1;
  ContextGraph g = NewGraph(l);
  ASSERT_TRUE(Stored(g, Doc("a", "s", "text")));
  auto again = g.Upsert(Doc("a", "s", "text"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(g.revision(), 1u);
  // Still false when the graph is full and at its last revision.
  g.SetRevision(kMax);
  again = g.Upsert(Doc("a", "s", "text"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(g.revision(), kMax);
  // A change at the last revision is refused.
  EXPECT_EQ(g.Upsert(Doc("a", "s", "changed")).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.Find("a")->text(), "text");
}

TEST(UpsertTest, ChangeReplacesEverything) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s1", "fn oldName\nold words", 1)));
  // Copied into a string because the node is replaced below, and a view into it could dangle by
  // the time of the comparison.
  const std::string old_digest(g.Find("a")->digest());
  const uint64_t slot = g.Find("a")->index();
  // The first document changes the text, the second only the source and the third only the start
  // line. Each counts as a change worth one revision, and the document keeps its slot throughout.
  for (Document d : {Doc("a", "s1", "fn newName\nnew words", 1), Doc("a", "s2", "fn newName\nnew words", 1),
                     Doc("a", "s2", "fn newName\nnew words", 5)}) {
    const uint64_t rev = g.revision();
    ASSERT_TRUE(Stored(g, d));
    EXPECT_EQ(g.revision(), rev + 1);
    EXPECT_EQ(g.Find("a")->document(), d);
    EXPECT_EQ(g.Find("a")->digest(), *DigestDocument(d));
    EXPECT_EQ(g.Find("a")->index(), slot);
  }
  EXPECT_NE(g.Find("a")->digest(), old_digest);
  // The declared name is stored in lower case, and only the new one remains; the terms of the old
  // text must be gone as well.
  EXPECT_EQ(g.Find("a")->declarations(), (TextSet{"newname"}));
  EXPECT_EQ(g.FindTerm("old"), kNoTerm);
  EXPECT_EQ(g.FindTerm("oldname"), kNoTerm);
  EXPECT_EQ(g.Postings("new").size(), 1u);
  EXPECT_TRUE(g.SourceDocuments("s1").empty());
  EXPECT_EQ(SourceIdList(g, "s2"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.document_count(), 1u);
  ExpectConsistent(g);
}

TEST(UpsertTest, InvalidDocumentComesBeforeLimits) {
  GraphLimits l;
  // The first three documents break a rule of their own and would also run into the two-byte limit
  // or the last revision, yet they must be reported as invalid. Only the last one, valid but three
  // bytes long, gets the limit error.
  l.max_document_bytes = 2;
  ContextGraph g = NewGraph(l);
  g.SetRevision(kMax);
  EXPECT_EQ(g.Upsert(Doc("bad id", "s", "long text")).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g.Upsert(Doc("a", "s", "   ")).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g.Upsert(Doc("a", "s", "xyz", 0)).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g.Upsert(Doc("a", "s", "xyz")).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.document_count(), 0u);
}

TEST(UpsertTest, DocumentBytes) {
  GraphLimits l;
  // The bound is inclusive: a text of exactly 8 bytes is stored, and one of 9 bytes is refused
  // without touching the revision.
  l.max_document_bytes = 8;
  ContextGraph g = NewGraph(l);
  EXPECT_TRUE(Stored(g, Doc("a", "s", "12345678")));
  EXPECT_EQ(g.Upsert(Doc("b", "s", "123456789")).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.revision(), 1u);
  EXPECT_EQ(g.document_count(), 1u);
}

TEST(UpsertTest, TotalBytesCountTheReplacedText) {
  GraphLimits l;
  l.max_total_bytes = 110;
  ContextGraph g = NewGraph(l);
  ASSERT_TRUE(Stored(g, Doc("keep", "s", std::string(60, 'k'))));
  ASSERT_TRUE(Stored(g, Doc("swap", "s", std::string(40, 'w'))));
  EXPECT_EQ(g.total_text_bytes(), 100u);
  // 100 - 40 + 51 = 111 is one too many; 100 - 40 + 50 = 110 fits.
  EXPECT_EQ(g.Upsert(Doc("swap", "s", std::string(51, 'n'))).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.total_text_bytes(), 100u);
  EXPECT_TRUE(Stored(g, Doc("swap", "s", std::string(50, 'n'))));
  EXPECT_EQ(g.total_text_bytes(), 110u);
  // The graph now sits exactly at its bound, so a single further byte, 111 in all, is refused.
  EXPECT_EQ(g.Upsert(Doc("new", "s", "x")).error(), WorkerError::kLimitExceeded);
}

TEST(UpsertTest, DocumentCount) {
  GraphLimits l;
  l.max_documents = 2;
  ContextGraph g = NewGraph(l);
  ASSERT_TRUE(Stored(g, Doc("a", "s", "one")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "two")));
  EXPECT_EQ(g.Upsert(Doc("c", "s", "three")).error(), WorkerError::kLimitExceeded);
  // Replacing a stored document does not raise the count, so it succeeds in a full graph where a
  // new id is refused. The revision is 3 because only the successful upserts moved it.
  EXPECT_TRUE(Stored(g, Doc("b", "s", "changed")));
  EXPECT_EQ(g.revision(), 3u);
}

TEST(UpsertTest, LastLineNumber) {
  ContextGraph g = NewGraph();
  // The last line of a document must have a number that still fits. Two lines starting at kMax - 1
  // end exactly at kMax and pass, while three would go one past it.
  EXPECT_TRUE(Stored(g, Doc("a", "s", "one\ntwo", kMax - 1)));
  EXPECT_EQ(g.Upsert(Doc("b", "s", "one\ntwo\nthree", kMax - 1)).error(), WorkerError::kLimitExceeded);
  // The final line feed ends the line and does not open another, so this text has one line and may
  // start at kMax.
  EXPECT_TRUE(Stored(g, Doc("c", "s", "one\n", kMax)));
  EXPECT_EQ(g.Upsert(Doc("d", "s", "one\ntwo\n", kMax)).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.document_count(), 2u);
}

// ---------------------------------------------------------------------------
// Removal

TEST(RemoveTest, Outcomes) {
  ContextGraph g = NewGraph();
  auto absent = g.Remove("nobody");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(g.revision(), 0u);

  ASSERT_TRUE(Stored(g, Doc("a", "s", "alpha text")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "beta")));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kRequires));
  // A removal that would change the graph needs a free revision number, so at the maximum it is
  // refused and the document stays.
  g.SetRevision(kMax);
  EXPECT_EQ(g.Remove("a").error(), WorkerError::kLimitExceeded);
  EXPECT_NE(g.Find("a"), nullptr);
  g.SetRevision(10);
  // An id that breaks the identifier rule is simply not found.
  EXPECT_FALSE(*g.Remove("not an id"));
  ASSERT_TRUE(*g.Remove("a"));
  EXPECT_EQ(g.revision(), 11u);
  EXPECT_EQ(g.total_text_bytes(), 4u);
  EXPECT_EQ(g.Find("a"), nullptr);
  // The link from "a" is kept although its origin is gone. Links are stored by id, apart from the
  // nodes, and leave only through Unlink or a restored map.
  EXPECT_EQ(LinkList(g, "a"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "b"}}));
  EXPECT_EQ(g.edge_count(), 1u);
  ExpectConsistent(g);
}

// ---------------------------------------------------------------------------
// Source replacement

ReplaceSummary Summary(uint64_t inserted, uint64_t replaced, uint64_t removed, uint64_t unchanged,
                       uint64_t revision) {
  // The counts are positional: inserted, replaced, removed, unchanged, then revision. This is not
  // the sorted order of the JSON form, so take care when copying numbers from one to the other.
  return ReplaceSummary{inserted, replaced, removed, unchanged, revision};
}

TEST(ReplaceSourceTest, SameDocumentsChangeNothing) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "one")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "two")));
  g.SetRevision(kMax);
  // The list is given in another order than the documents were stored, which must not matter. As
  // nothing differs, the call succeeds even at the last revision.
  auto r = g.ReplaceSource("s", {Doc("b", "s", "two"), Doc("a", "s", "one")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Summary(0, 0, 0, 2, kMax));
  EXPECT_EQ(g.revision(), kMax);
}

TEST(ReplaceSourceTest, EmptyLists) {
  ContextGraph g = NewGraph();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Stored(g, Doc(id, "s", "text")));
  ASSERT_TRUE(Stored(g, Doc("z", "other", "text")));
  auto none = g.ReplaceSource("nothing-here", {});
  ASSERT_TRUE(none);
  // Four upserts brought the revision to 4. A source without documents has nothing to remove, so
  // an empty list for it is no change, while the call for "s" removes three documents in a single
  // step to 5.
  EXPECT_EQ(*none, Summary(0, 0, 0, 0, 4));
  auto r = g.ReplaceSource("s", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Summary(0, 0, 3, 0, 5));
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"z"}));
  EXPECT_EQ(g.total_text_bytes(), 4u);
  ExpectConsistent(g);
}

TEST(ReplaceSourceTest, MixedBatchIsOneRevisionStep) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("changed", "s", "before")));
  ASSERT_TRUE(Stored(g, Doc("same", "s", "stays")));
  ASSERT_TRUE(Stored(g, Doc("gone", "s", "leaves")));
  // Kept to show that an unchanged document is not rebuilt: the same node must be in place after
  // the batch.
  const DocumentNode* same_before = g.Find("same");
  auto r = g.ReplaceSource("s", {Doc("new", "s", "arrives"), Doc("changed", "s", "after"), Doc("same", "s", "stays")});
  ASSERT_TRUE(r);
  // One document of each fate: "new" inserted, "changed" replaced, "gone" removed and "same"
  // unchanged. Together they move the revision only once, from 3 to 4.
  EXPECT_EQ(*r, Summary(1, 1, 1, 1, 4));
  EXPECT_EQ(g.revision(), 4u);
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"changed", "new", "same"}));
  EXPECT_EQ(g.Find("changed")->text(), "after");
  EXPECT_EQ(g.Find("same"), same_before);  // unchanged keeps its node
  EXPECT_EQ(g.FindTerm("leaves"), kNoTerm);
  EXPECT_EQ(g.FindTerm("before"), kNoTerm);
  EXPECT_EQ(g.total_text_bytes(), 7u + 5u + 5u);
  ExpectConsistent(g);
}

TEST(ReplaceSourceTest, RefusalsChangeNothing) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "one")));
  ASSERT_TRUE(Stored(g, Doc("owned", "t", "elsewhere")));
  struct Case {
    const char* name;
    std::string source;
    std::vector<Document> docs;
    WorkerError error;
  };
  // Several cases put a valid document with the text "fine" ahead of the faulty one. If documents
  // were applied one by one before the batch had been checked, that term would remain in the
  // index, and the loop below looks for it.
  std::vector<Case> cases;
  cases.push_back({"bad source", "s\t", {}, WorkerError::kInvalidInput});
  cases.push_back({"empty source", "", {}, WorkerError::kInvalidInput});
  cases.push_back({"document of another source", "s", {Doc("b", "s", "fine"), Doc("c", "t", "x")},
                   WorkerError::kInvalidInput});
  cases.push_back({"id twice", "s", {Doc("b", "s", "fine"), Doc("b", "s", "again")}, WorkerError::kInvalidInput});
  cases.push_back({"id of another source", "s", {Doc("owned", "s", "mine")}, WorkerError::kInvalidInput});
  cases.push_back({"blank new text", "s", {Doc("b", "s", "fine"), Doc("c", "s", " \n")}, WorkerError::kInvalidInput});
  cases.push_back({"blank replaced text", "s", {Doc("a", "s", "\t")}, WorkerError::kInvalidInput});
  cases.push_back({"line numbers run out", "s", {Doc("a", "s", "x\ny", kMax)}, WorkerError::kLimitExceeded});
  for (auto& c : cases) {
    const uint64_t rev = g.revision();
    auto r = g.ReplaceSource(c.source, std::move(c.docs));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(g.revision(), rev) << c.name;
    // Both documents must survive each refusal, so the cases can share one graph and none depends
    // on those before it.
    EXPECT_EQ(Ids(g), (std::vector<std::string>{"a", "owned"})) << c.name;
    EXPECT_EQ(g.Find("a")->text(), "one") << c.name;
    EXPECT_EQ(g.FindTerm("fine"), kNoTerm) << c.name;
    ExpectConsistent(g);
  }
}

TEST(ReplaceSourceTest, ListLongerThanMaxDocumentsComesFirst) {
  GraphLimits l;
  l.max_documents = 2;
  ContextGraph g = NewGraph(l);
  // Invalid documents, but the length is tested before any is examined.
  auto r = g.ReplaceSource("s", {Doc("", "x", ""), Doc("", "x", ""), Doc("", "x", "")});
  EXPECT_EQ(r.error(), WorkerError::kLimitExceeded);
}

TEST(ReplaceSourceTest, DocumentCountAfterTheSwap) {
  GraphLimits l;
  l.max_documents = 12;
  ContextGraph g = NewGraph(l);
  std::vector<Document> ten, ten_others, eleven;
  for (int i = 0; i < 10; ++i) ten.push_back(Doc(Name("old", i), "s", "text"));
  ASSERT_TRUE(g.ReplaceSource("s", ten));
  ASSERT_TRUE(Stored(g, Doc("x", "t", "text")));
  ASSERT_TRUE(Stored(g, Doc("y", "t", "text")));
  for (int i = 0; i < 10; ++i) ten_others.push_back(Doc(Name("new", i), "s", "text"));
  eleven = ten_others;
  eleven.push_back(Doc("new10", "s", "text"));
  // The count is taken as it would be after the swap: 12 - 10 + 11 = 13 is over the bound. The ten
  // others give 12 - 10 + 10 = 12 and fit, although the graph is full when the call begins.
  EXPECT_EQ(g.ReplaceSource("s", eleven).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.document_count(), 12u);
  auto r = g.ReplaceSource("s", ten_others);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Summary(10, 0, 10, 0, 4));
  EXPECT_EQ(g.document_count(), 12u);
  ExpectConsistent(g);
}

TEST(ReplaceSourceTest, TotalBytes) {
  GraphLimits l;
  l.max_total_bytes = 10;
  l.max_document_bytes = 6;
  ContextGraph g = NewGraph(l);
  ASSERT_TRUE(Stored(g, Doc("a", "s", "aaaa")));
  ASSERT_TRUE(Stored(g, Doc("t", "t", "tttt")));
  // The scratch graph alone: 6 + 6 new bytes pass 10 before the live totals are looked at.
  EXPECT_EQ(g.ReplaceSource("s", {Doc("b", "s", "bbbbbb"), Doc("c", "s", "cccccc")}).error(),
            WorkerError::kLimitExceeded);
  // Refused for its own length: the text has 7 bytes and a single document may have 6, although 8
  // - 4 + 7 = 11 would also pass the total.
  EXPECT_EQ(g.ReplaceSource("s", {Doc("b", "s", "bbbbbbb")}).error(), WorkerError::kLimitExceeded);
  // 8 - 4 + 6 = 10 fits; unchanged texts count on both sides.
  auto r = g.ReplaceSource("s", {Doc("a", "s", "aaaa"), Doc("b", "s", "bb")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Summary(1, 0, 0, 1, 3));
  EXPECT_EQ(g.total_text_bytes(), 10u);
  // The source "s" now holds 6 of the 10 bytes, so this list would give 10 - 6 + 7 = 11.
  EXPECT_EQ(g.ReplaceSource("s", {Doc("a", "s", "aaaa"), Doc("b", "s", "bbb")}).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.total_text_bytes(), 10u);
}

TEST(ReplaceSourceTest, RevisionAtItsMaximum) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "one")));
  g.SetRevision(kMax);
  // Both a pure removal and a pure insertion need a new revision number, so neither is possible
  // here. The unchanged document in the second list does not help.
  EXPECT_EQ(g.ReplaceSource("s", {}).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(g.ReplaceSource("s", {Doc("a", "s", "one"), Doc("b", "s", "two")}).error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(Ids(g), (std::vector<std::string>{"a"}));
}

TEST(ReplaceSourceTest, NewNodesTakeFreedSlotsSmallestIdLast) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("k", "s", "k")));  // slot 0
  ASSERT_TRUE(Stored(g, Doc("b", "s", "b")));  // slot 1
  ASSERT_TRUE(Stored(g, Doc("d", "s", "d")));  // slot 2
  ASSERT_TRUE(*g.Link("b", "d", EdgeKind::kSupports));
  // b and d leave in id order (b frees 1, then d frees 2); the new ids
  // come in id order, so "a" takes 2 (freed last) and "c" takes 1.
  auto r = g.ReplaceSource("s", {Doc("k", "s", "k"), Doc("c", "s", "c"), Doc("a", "s", "a")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Summary(2, 0, 2, 1, 5));
  EXPECT_EQ(g.Find("k")->index(), 0u);
  EXPECT_EQ(g.Find("a")->index(), 2u);
  EXPECT_EQ(g.Find("c")->index(), 1u);
  // Neither end of this link is stored any more, and replacing the source leaves the link in place
  // just as Remove does.
  EXPECT_EQ(LinkList(g, "b"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kSupports, "d"}}));
  ExpectConsistent(g);
}

TEST(ReplaceSourceTest, SummaryValue) {
  // The keys come out sorted, which puts removed ahead of replaced.
  EXPECT_EQ(ReplaceSummaryToValue(Summary(1, 2, 3, 4, 5)).ToJson(),
            "{\"inserted\":1,\"removed\":3,\"replaced\":2,\"revision\":5,\"unchanged\":4}");
}

// A model of the documents against random replacements and upserts.
TEST(ReplaceSourceTest, RandomBatchesAgainstAModel) {
  ContextGraph g = NewGraph();
  std::map<std::string, Document> model;
  std::mt19937 rng(3);
  const char* texts[] = {"alpha beta", "beta gamma", "gamma\ndelta", "fooBar baz"};
  for (int step = 0; step < 300; ++step) {
    const std::string source = Name("s", rng() % 3);
    std::vector<Document> docs;
    std::set<std::string> ids;
    for (size_t i = 0, n = rng() % 6; i < n; ++i) {
      std::string id = Name("d", rng() % 12);
      // A batch that names an id twice would be refused, so repeats are dropped and the only
      // refusal left to predict is an id owned by another source.
      if (!ids.insert(id).second) continue;
      docs.push_back(Doc(id, source, texts[rng() % 4], 1 + rng() % 2));
    }
    ReplaceSummary want;
    bool refused = false;
    // Predicts the outcome from the model before the call. One id that belongs to another source
    // refuses the whole batch, whatever the other documents would have counted as.
    for (const Document& d : docs) {
      auto it = model.find(d.id);
      if (it == model.end()) {
        ++want.inserted;
      } else if (it->second.source != source) {
        refused = true;
      } else if (it->second == d) {
        ++want.unchanged;
      } else {
        ++want.replaced;
      }
    }
    for (const auto& [id, d] : model) {
      // Stored documents of this source that the batch does not name are the ones to be removed;
      // documents of other sources are left out of the count.
      if (d.source == source && !ids.count(id)) ++want.removed;
    }
    const uint64_t rev = g.revision();
    auto r = g.ReplaceSource(source, docs);
    if (refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), WorkerError::kInvalidInput);
      EXPECT_EQ(g.revision(), rev);
    } else {
      ASSERT_TRUE(r);
      const bool changed = want.inserted + want.replaced + want.removed > 0;
      // The revision moves only if at least one document was inserted, replaced or removed. A
      // batch of unchanged documents, or an empty one for an empty source, keeps the old number.
      want.revision = changed ? rev + 1 : rev;
      EXPECT_EQ(*r, want);
      // Applies an accepted batch to the model in the plainest way: drop all documents of the
      // source, then add the batch. After a refusal the model is left as it was, and the
      // comparison below shows that the graph was too.
      for (auto it = model.begin(); it != model.end();) {
        it = it->second.source == source ? model.erase(it) : std::next(it);
      }
      for (const Document& d : docs) model[d.id] = d;
    }
    ASSERT_EQ(g.document_count(), model.size());
    for (const auto& [id, d] : model) ASSERT_EQ(g.Find(id)->document(), d);
    if (step % 20 == 0) ExpectConsistent(g);
  }
  ExpectConsistent(g);
}

// ---------------------------------------------------------------------------
// Links

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(Stored(g_, Doc(id, "s", std::string("text ") + id)));
    // Taken after the four upserts, so the tests can state revisions as this value plus the number
    // of successful link changes.
    base_ = g_.revision();
  }
  ContextGraph g_ = NewGraph();
  uint64_t base_ = 0;
};

TEST_F(LinkTest, RefusedEnds) {
  // A link needs two different documents, and both must be stored when it is made. A refusal
  // leaves the revision and the edge count as they were.
  EXPECT_EQ(g_.Link("a", "a", EdgeKind::kRelated).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g_.Link("a", "nobody", EdgeKind::kRequires).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g_.Link("nobody", "a", EdgeKind::kRequires).error(), WorkerError::kInvalidInput);
  EXPECT_EQ(g_.revision(), base_);
  EXPECT_EQ(g_.edge_count(), 0u);
}

TEST_F(LinkTest, RepeatIsANoOp) {
  EXPECT_TRUE(*g_.Link("a", "b", EdgeKind::kRequires));
  EXPECT_FALSE(*g_.Link("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(g_.revision(), base_ + 1);
  EXPECT_EQ(g_.edge_count(), 1u);
}

TEST_F(LinkTest, ContradictsIsStoredBothWays) {
  EXPECT_TRUE(*g_.Link("a", "b", EdgeKind::kContradicts));
  // One call stores an entry for each direction, so the edge count rises by two while the revision
  // moves by one. Linking or unlinking from the other end meets the same pair, which is why the
  // reversed calls below act on it.
  EXPECT_EQ(g_.edge_count(), 2u);
  EXPECT_EQ(LinkList(g_, "b"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kContradicts, "a"}}));
  EXPECT_FALSE(*g_.Link("b", "a", EdgeKind::kContradicts));
  EXPECT_TRUE(*g_.Unlink("b", "a", EdgeKind::kContradicts));
  EXPECT_EQ(g_.edge_count(), 0u);
  EXPECT_TRUE(g_.edges_empty());
  EXPECT_FALSE(*g_.Unlink("a", "b", EdgeKind::kContradicts));
  EXPECT_EQ(g_.revision(), base_ + 2);
}

// Ids viewed from the graph's own edge storage stay valid through the unlink,
// the reverse edge of a contradiction included (the sanitizer build sees a
// read of freed memory otherwise).
TEST_F(LinkTest, UnlinkTakesIdsViewedFromItsOwnEdges) {
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kContradicts));
  ASSERT_TRUE(*g_.Link("a", "c", EdgeKind::kRequires));
  for (const std::string_view from : {"b", "a"}) {
    const auto& links = g_.LinksFrom(from);
    ASSERT_FALSE(links.empty());
    // This must stay a reference: the point is to hand Unlink an id that lives in the very entry
    // it is about to erase. The first round drops the contradiction from both ends, so only the
    // kRequires link to "c" is left for the second.
    const Edge& held = *links.begin();
    EXPECT_TRUE(*g_.Unlink(from, held.target, held.kind));
  }
  EXPECT_EQ(g_.edge_count(), 0u);
  EXPECT_TRUE(g_.edges_empty());
  // Two links and two unlinks make four steps.
  EXPECT_EQ(g_.revision(), base_ + 4);
}

TEST_F(LinkTest, ListingOrder) {
  // The links are made out of order on purpose: the listing sorts by kind first, as requires,
  // contradicts, supports and related, and by target within a kind.
  ASSERT_TRUE(*g_.Link("a", "d", EdgeKind::kRelated));
  ASSERT_TRUE(*g_.Link("a", "c", EdgeKind::kSupports));
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kSupports));
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kRelated));
  ASSERT_TRUE(*g_.Link("a", "d", EdgeKind::kRequires));
  ASSERT_TRUE(*g_.Link("a", "c", EdgeKind::kContradicts));
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(LinkList(g_, "a"), (std::vector<std::pair<EdgeKind, std::string>>{
                                   {EdgeKind::kRequires, "b"},
                                   {EdgeKind::kRequires, "d"},
                                   {EdgeKind::kContradicts, "c"},
                                   {EdgeKind::kSupports, "b"},
                                   {EdgeKind::kSupports, "c"},
                                   {EdgeKind::kRelated, "b"},
                                   {EdgeKind::kRelated, "d"},
                               }));
  // Seven entries leave "a", and the contradiction adds its reverse entry at "c".
  EXPECT_EQ(g_.edge_count(), 8u);
}

TEST_F(LinkTest, PerDocumentLimit) {
  GraphLimits l;
  // The bound counts entries that leave a document, and each kind counts separately: the two links
  // from "a" to "b" already fill it. A link into "a" counts against its origin, so the one from
  // "x" is still accepted.
  l.max_edges_per_document = 2;
  ContextGraph g = NewGraph(l);
  for (const char* id : {"a", "b", "c", "x"}) ASSERT_TRUE(Stored(g, Doc(id, "s", "text")));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kRequires));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kSupports));
  EXPECT_EQ(g.Link("a", "x", EdgeKind::kRelated).error(), WorkerError::kLimitExceeded);
  EXPECT_TRUE(*g.Link("x", "a", EdgeKind::kRelated));
  // The entry from a would be new: refused, and its reverse is not added.
  EXPECT_EQ(g.Link("c", "a", EdgeKind::kContradicts).error(), WorkerError::kLimitExceeded);
  EXPECT_TRUE(g.LinksFrom("c").empty());
  // The entry exists already, so nothing would be added and the full document does not matter.
  EXPECT_FALSE(*g.Link("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(g.edge_count(), 3u);
}

TEST_F(LinkTest, TotalLimit) {
  GraphLimits l;
  l.max_edges = 3;
  ContextGraph g = NewGraph(l);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Stored(g, Doc(id, "s", "text")));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kRequires));
  ASSERT_TRUE(*g.Link("a", "c", EdgeKind::kRequires));
  // A contradiction needs room for both of its entries: 2 + 2 = 4 is over the bound of 3. The
  // single kRequires entry below brings the total to exactly 3 and fits.
  EXPECT_EQ(g.Link("b", "c", EdgeKind::kContradicts).error(), WorkerError::kLimitExceeded);  // two new entries
  ASSERT_TRUE(*g.Link("b", "c", EdgeKind::kRequires));
  EXPECT_EQ(g.Link("c", "a", EdgeKind::kRelated).error(), WorkerError::kLimitExceeded);
  EXPECT_FALSE(*g.Link("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(g.edge_count(), 3u);
}

TEST_F(LinkTest, RevisionAtItsMaximum) {
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kRequires));
  g_.SetRevision(kMax);
  EXPECT_EQ(g_.Link("a", "c", EdgeKind::kRequires).error(), WorkerError::kLimitExceeded);
  // Whether the call would change anything is decided before the revision is tested. Repeating a
  // stored link and unlinking an absent one therefore give false here, where a real change is
  // refused.
  EXPECT_FALSE(*g_.Link("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(g_.Unlink("a", "b", EdgeKind::kRequires).error(), WorkerError::kLimitExceeded);
  EXPECT_FALSE(*g_.Unlink("a", "c", EdgeKind::kRequires));
  EXPECT_EQ(g_.edge_count(), 1u);
}

TEST_F(LinkTest, LinksOutliveDocuments) {
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kRequires));
  ASSERT_TRUE(*g_.Remove("b"));
  EXPECT_EQ(LinkList(g_, "a"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "b"}}));
  // A link that is already stored may point at a removed document, but a new one may not.
  EXPECT_EQ(g_.Link("c", "b", EdgeKind::kRequires).error(), WorkerError::kInvalidInput);
  const uint64_t rev = g_.revision();
  // Unlink looks at the stored entries alone and does not need the documents. Ids that were never
  // stored simply give false and leave the revision as it is.
  EXPECT_TRUE(*g_.Unlink("a", "b", EdgeKind::kRequires));
  EXPECT_EQ(g_.revision(), rev + 1);
  EXPECT_FALSE(*g_.Unlink("ghost", "phantom", EdgeKind::kRelated));
  EXPECT_EQ(g_.revision(), rev + 1);
}

TEST_F(LinkTest, ClosureLinksToFollowsRequiresAndContradicts) {
  using List = std::vector<std::pair<EdgeKind, std::string>>;
  ASSERT_TRUE(*g_.Link("a", "b", EdgeKind::kRequires));
  ASSERT_TRUE(*g_.Link("c", "b", EdgeKind::kRequires));
  ASSERT_TRUE(*g_.Link("d", "b", EdgeKind::kSupports));
  ASSERT_TRUE(*g_.Link("d", "b", EdgeKind::kRelated));
  ASSERT_TRUE(*g_.Link("b", "d", EdgeKind::kContradicts));
  // The supports and related links from "d" do not appear. The contradiction was made from "b",
  // but its reverse entry makes "d" an origin as well, so each end lists the other.
  EXPECT_EQ(ClosureOrigins(g_, "b"), (List{{EdgeKind::kRequires, "a"}, {EdgeKind::kRequires, "c"},
                                           {EdgeKind::kContradicts, "d"}}));
  EXPECT_EQ(ClosureOrigins(g_, "d"), (List{{EdgeKind::kContradicts, "b"}}));
  EXPECT_TRUE(ClosureOrigins(g_, "a").empty());
  ASSERT_TRUE(*g_.Unlink("a", "b", EdgeKind::kRequires));
  // Given from the other end than the link was made, this must clear the reverse listing of both
  // documents.
  ASSERT_TRUE(*g_.Unlink("d", "b", EdgeKind::kContradicts));
  EXPECT_EQ(ClosureOrigins(g_, "b"), (List{{EdgeKind::kRequires, "c"}}));
  EXPECT_TRUE(ClosureOrigins(g_, "d").empty());
}

// ---------------------------------------------------------------------------
// Stored link maps

EdgeIndex Map(std::initializer_list<std::pair<std::string, std::vector<Edge>>> entries) {
  EdgeIndex m;
  // Indexing creates the entry even if its vector is empty. The refusal case with an empty set
  // relies on this to get an origin without edges into the map.
  for (const auto& [origin, edges] : entries) m[origin].insert(edges.begin(), edges.end());
  return m;
}

TEST(RestoreEdgesTest, InstallsTheMap) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "x1")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "x2")));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kSupports));
  const uint64_t rev = g.revision();
  // None of the ids in the map is a stored document: a restored map has to be well formed, but its
  // ends need not exist. It replaces the earlier links as a whole, so the one from "a" is gone,
  // and the revision does not move.
  Status s = g.RestoreEdges(Map({{"p", {{EdgeKind::kContradicts, "q"}, {EdgeKind::kRequires, "r"}}},
                                 {"q", {{EdgeKind::kContradicts, "p"}}}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(g.revision(), rev);
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_TRUE(g.LinksFrom("a").empty());
  EXPECT_EQ(LinkList(g, "p"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "r"},
                                                                             {EdgeKind::kContradicts, "q"}}));
  EXPECT_EQ(ClosureOrigins(g, "r"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "p"}}));
  EXPECT_EQ(ClosureOrigins(g, "q"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kContradicts, "p"}}));
  // The installed links behave like created ones.
  EXPECT_TRUE(*g.Unlink("q", "p", EdgeKind::kContradicts));
  // Unlinking from "q" took both entries of the contradiction, leaving the kRequires link from "p"
  // to "r".
  EXPECT_EQ(g.edge_count(), 1u);
  // An empty map is valid and clears all links, including the reverse listing checked below.
  ASSERT_TRUE(g.RestoreEdges({}));
  EXPECT_TRUE(g.edges_empty());
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(ClosureOrigins(g, "r").empty());
}

TEST(RestoreEdgesTest, Refusals) {
  GraphLimits l;
  // The two bounds are tested apart: the first oversized map has four entries, two for each
  // origin, and the second has three for one origin, which the total still allows. Both are
  // malformed too, and the limit error must win.
  l.max_edges = 3;
  l.max_edges_per_document = 2;
  struct Case {
    const char* name;
    EdgeIndex map;
    WorkerError error;
  };
  std::vector<Case> cases;
  cases.push_back({"contradicts without reverse", Map({{"a", {{EdgeKind::kContradicts, "b"}}}}),
                   WorkerError::kIntegrity});
  cases.push_back({"reverse of another kind",
                   Map({{"a", {{EdgeKind::kContradicts, "b"}}}, {"b", {{EdgeKind::kRequires, "a"}}}}),
                   WorkerError::kIntegrity});
  cases.push_back({"empty set", Map({{"a", {}}}), WorkerError::kIntegrity});
  cases.push_back({"self link", Map({{"a", {{EdgeKind::kRelated, "a"}}}}), WorkerError::kIntegrity});
  cases.push_back({"origin of 129 bytes", Map({{std::string(129, 'o'), {{EdgeKind::kRelated, "a"}}}}),
                   WorkerError::kIntegrity});
  cases.push_back({"target with a space", Map({{"a", {{EdgeKind::kRelated, "b c"}}}}), WorkerError::kIntegrity});
  cases.push_back({"over max_edges, also malformed",
                   Map({{"a", {{EdgeKind::kContradicts, "b"}, {EdgeKind::kRelated, "a"}}},
                        {"b", {{EdgeKind::kRelated, "c"}, {EdgeKind::kRelated, "d"}}}}),
                   WorkerError::kLimitExceeded});
  cases.push_back({"over the per-document bound, also malformed",
                   Map({{"a", {{EdgeKind::kRelated, "a"}, {EdgeKind::kRelated, "b"}, {EdgeKind::kRelated, "c"}}}}),
                   WorkerError::kLimitExceeded});
  for (auto& c : cases) {
    // Each case gets its own graph with one link, and both the forward and the reverse listing of
    // that link must be intact after the refusal. A map that was only partly installed would show
    // in one of them.
    ContextGraph g = NewGraph(l);
    ASSERT_TRUE(Stored(g, Doc("x", "s", "text")));
    ASSERT_TRUE(Stored(g, Doc("y", "s", "text")));
    ASSERT_TRUE(*g.Link("x", "y", EdgeKind::kRequires));
    Status s = g.RestoreEdges(std::move(c.map));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_EQ(g.edge_count(), 1u) << c.name;
    EXPECT_EQ(LinkList(g, "x"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "y"}}))
        << c.name;
    EXPECT_EQ(ClosureOrigins(g, "y"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "x"}}))
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Lifetimes

TEST(GraphLifetimeTest, NodesOutliveTheirGraph) {
  NodeRef held;
  {
    ContextGraph g = NewGraph();
    ASSERT_TRUE(Stored(g, Doc("a", "s", "kept words")));
    // The shared reference keeps the node alive by itself. Its document is then removed, another
    // is stored, and the graph goes out of scope, yet the node must still answer from its own text
    // and terms.
    held = g.FindShared("a");
    ASSERT_TRUE(*g.Remove("a"));
    ASSERT_TRUE(Stored(g, Doc("b", "s", "other words")));
  }
  ASSERT_TRUE(held);
  auto kept = held->FindTerm("kept");
  ASSERT_TRUE(kept);
  // Line positions inside a node count from zero and do not include the start line, which is 1
  // here.
  EXPECT_EQ(kept->lines.ToVector(), (std::vector<uint64_t>{0}));
  EXPECT_EQ(held->text(), "kept words");
}

TEST(GraphLifetimeTest, MoveKeepsEverything) {
  ContextGraph g = NewGraph();
  ASSERT_TRUE(Stored(g, Doc("a", "s", "moved words")));
  ASSERT_TRUE(Stored(g, Doc("b", "s", "more")));
  ASSERT_TRUE(*g.Link("a", "b", EdgeKind::kRequires));
  // Covers move construction, and the assignment further down covers moving onto a graph that
  // already has content. The old content of the target must disappear from its indexes, and the
  // moved links must keep their reverse listing.
  ContextGraph h = std::move(g);
  EXPECT_EQ(h.Postings("moved").size(), 1u);
  EXPECT_EQ(SourceIdList(h, "s"), (std::vector<std::string>{"a", "b"}));
  ContextGraph k = NewGraph();
  ASSERT_TRUE(Stored(k, Doc("z", "s", "replaced graph")));
  k = std::move(h);
  EXPECT_EQ(Ids(k), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k.FindTerm("replaced"), kNoTerm);
  EXPECT_EQ(ClosureOrigins(k, "b"), (std::vector<std::pair<EdgeKind, std::string>>{{EdgeKind::kRequires, "a"}}));
  ExpectConsistent(k);
}

}  // namespace
}  // namespace morix
