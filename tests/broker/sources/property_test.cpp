// Random sequences of replacements, transactions, edge settings and removals
// by replacement, held to a plain model: after every step the core's graph
// equals a graph fed the model's documents and links, the edge owners and
// versions equal the model's, and every retained size equals a recount from
// the stored records. A refused step must leave the core as it was.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "broker/sources/core_fixture.h"
#include "broker/sources/provenance.h"
#include "broker/sources/replace.h"
#include "broker/sources/retention.h"
#include "broker/sources/transactions.h"

namespace morix::broker {
namespace {

// The pools are small on purpose: three sources compete for the same ten ids, "d0" to "d9", so
// ownership clashes, repeated documents and links that already exist turn up often in a short run.
const char* const kSources[] = {"s0", "s1", "s2"};
const char* const kTexts[] = {"alpha beta\n", "gamma\ndelta\n", "beta gamma", "epsilon\n"};
constexpr int kIds = 10;

// A link as the model keeps it: a contradiction once, ends in byte order.
using LinkKey = std::tuple<std::string, std::string, EdgeKind>;

// Puts a link in the form the model stores. A contradiction has no direction, so one from "d5" to
// "d2" becomes ("d2", "d5") and both spellings find the same entry; other kinds keep their
// direction.
LinkKey KeyOf(const std::string& from, const std::string& to, EdgeKind kind) {
  if (kind == EdgeKind::kContradicts && to < from) return {to, from, kind};
  return {from, to, kind};
}

// What the core should hold, in plain maps. A step asks the model whether an operation is
// acceptable, runs it on the core, and updates the model only when the core has accepted it too.
struct Model {
  std::map<std::string, Document> documents;  // id -> document
  std::set<LinkKey> links;
  std::map<std::string, EdgeOwner> owners;  // relation_bytes recounted separately
  std::map<std::string, uint64_t> versions;
  std::map<std::string, SourceProvenance> provenance;

  // A document's source owns its id. Once the document is gone, an owner record kept for its links
  // still holds the id, so another source cannot take it until the last of those links is removed.
  std::optional<std::string> OwnerOf(const std::string& id) const {
    auto d = documents.find(id);
    if (d != documents.end()) return d->second.source;
    auto o = owners.find(id);
    if (o != owners.end()) return o->second.owner;
    return std::nullopt;
  }
  // Whether `docs` may become `source`'s documents: no id owned elsewhere,
  // each document of that source, ids distinct.
  bool Accepts(const std::string& source, const std::vector<Document>& docs) const {
    std::set<std::string> seen;
    for (const Document& d : docs) {
      auto owner = OwnerOf(d.id);
      if (owner && *owner != source) return false;
      // The insert both records the id and detects a repeat, so [d1, d1] is refused at its second
      // entry.
      if (d.source != source || !seen.insert(d.id).second) return false;
    }
    return true;
  }
  // Applies an accepted replacement; whether anything changed.
  bool Replace(const std::string& source, const std::vector<Document>& docs, const SourceProvenance& p) {
    // The first write of a source counts as a change even with no documents. The version test
    // comes first so that operator[] does not add a provenance entry for a source not yet written.
    bool changed = !versions.count(source) || !(provenance[source] == p);
    std::set<std::string> given;
    for (const Document& d : docs) {
      given.insert(d.id);
      auto it = documents.find(d.id);
      if (it == documents.end() || !(it->second == d)) changed = true;
      documents[d.id] = d;
    }
    // Documents of this source missing from the new list are dropped. Their links and owner
    // records stay, since a replacement does not remove links.
    for (auto it = documents.begin(); it != documents.end();) {
      if (it->second.source == source && !given.count(it->first)) {
        changed = true;
        it = documents.erase(it);
      } else {
        ++it;
      }
    }
    // The version rises once per replacement, however many documents changed, and not at all when
    // documents and provenance are the same as before.
    if (changed) {
      ++versions[source];
      provenance[source] = p;
    }
    return changed;
  }
};

class PropertyTest : public CoreFixture {
 public:
  // The fixed seed makes a failing sequence repeat when built with the same standard library,
  // whose distributions decide the actual picks.
  std::mt19937_64 rng_{12345};
  Model model_;
  // Batch boundaries of each open transaction, for the recount.
  std::map<std::string, std::vector<std::vector<Document>>> batches_;

  // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Coin() { return Pick(2) == 0; }
  std::string Id() { return "d" + std::to_string(Pick(kIds)); }
  SourceProvenance RandomProvenance() { return Prov("host", 1 + Pick(2)); }

  std::vector<Document> RandomDocs(const std::string& source) {
    std::vector<Document> docs;
    std::set<std::string> used;
    // Between 0 and 4 draws, with repeated ids skipped, so the list may be shorter or empty. An
    // empty list is a valid replacement that removes the source's documents, but it is refused as
    // a transaction batch.
    size_t n = Pick(5);
    for (size_t i = 0; i < n; ++i) {
      std::string id = Id();
      if (!used.insert(id).second) continue;
      // Now and then a document that belongs elsewhere, to be refused.
      std::string s = Pick(12) == 0 ? kSources[Pick(3)] : source;
      docs.push_back(Doc(id, s, kTexts[Pick(4)], 1 + Pick(3)));
    }
    return docs;
  }

  // Passes the current revision, so the replacement cannot fail on a conflict; the only refusals
  // to expect are those of the ownership rules in the model.
  void StepReplace() {
    std::string source = kSources[Pick(3)];
    std::vector<Document> docs = RandomDocs(source);
    SourceProvenance p = RandomProvenance();
    CoreImage before = CoreImage::Of(core());
    auto r = ReplaceSourceCas(core(), source, Current(source), docs, p);
    if (!model_.Accepts(source, docs)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CoreImage::Of(core()), before);
      return;
    }
    ASSERT_TRUE(r) << static_cast<int>(r.error());
    model_.Replace(source, docs, p);
  }

  void StepTransaction() {
    std::string source = kSources[Pick(3)];
    SourceProvenance p = RandomProvenance();
    // Kept for the commit below, which has to be refused if the source has moved on since the
    // transaction was opened.
    SourceRevision opened = Current(source);
    auto t = OpenSourceTransaction(core(), source, opened, p, 1000);
    ASSERT_TRUE(t);
    std::vector<Document> all;
    size_t rounds = 1 + Pick(3);
    for (size_t i = 0; i < rounds; ++i) {
      std::vector<Document> batch = RandomDocs(source);
      CoreImage before = CoreImage::Of(core());
      // A batch is judged together with those accepted before it: an id used in an earlier batch
      // is refused here although the new batch alone would pass. A refused batch leaves the
      // transaction open, and the loop goes on with the next.
      std::vector<Document> joined = all;
      joined.insert(joined.end(), batch.begin(), batch.end());
      auto n = AppendTransactionDocuments(core(), *t, batch);
      if (batch.empty() || !model_.Accepts(source, joined)) {
        ASSERT_FALSE(n);
        EXPECT_EQ(CoreImage::Of(core()), before);
        continue;
      }
      ASSERT_TRUE(n) << static_cast<int>(n.error());
      all = std::move(joined);
      batches_[t->id].push_back(batch);
      CheckRetained();
    }
    if (Pick(5) == 0) {
      EXPECT_TRUE(AbortSourceTransaction(core(), *t));
      batches_.erase(t->id);
      return;
    }
    // Another write in between may make the commit conflict, or take an id.
    if (Pick(6) == 0) StepReplace();
    // Judged only now, after the possible write in between. A replacement of the same source that
    // changed nothing keeps the revision, so the commit still succeeds; one from another source
    // may have taken an id.
    bool refused = Current(source) != opened || !model_.Accepts(source, all);
    CoreImage before = CoreImage::Of(core());
    // A commit uses up its transaction whether it succeeds or not, so the image to compare with
    // after a refusal must already lack it.
    before.transactions.erase(t->id);
    auto r = CommitSourceTransaction(core(), *t);
    batches_.erase(t->id);
    EXPECT_TRUE(core().source_transactions.empty());
    if (refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CoreImage::Of(core()), before);  // consumed, and nothing else moved
      return;
    }
    ASSERT_TRUE(r) << static_cast<int>(r.error());
    // If no batch was accepted, `all` is empty and the commit clears the source's documents.
    model_.Replace(source, all, p);
  }

  void StepEdge() {
    std::string from = Id();
    std::string to = Pick(4) == 0 ? from : Id();
    auto kind = static_cast<EdgeKind>(Pick(4));
    bool present = Pick(3) != 0;
    auto from_owner = model_.OwnerOf(from);
    auto to_owner = model_.OwnerOf(to);
    // The revisions the caller must name. The source of `from` always takes part; the source of
    // `to` only for a contradiction, which is stored at both ends. If both ends have one owner,
    // the map holds one entry and that version rises once.
    RevisionMap expected;
    if (from_owner) expected[*from_owner] = Current(*from_owner);
    if (to_owner && kind == EdgeKind::kContradicts) expected[*to_owner] = Current(*to_owner);
    CoreImage before = CoreImage::Of(core());
    auto r = SetEdgeCas(core(), from, to, kind, present, expected);
    LinkKey key = KeyOf(from, to, kind);
    bool has = model_.links.count(key) > 0;
    bool refused = !from_owner || !to_owner;
    // The graph wants both ends to be documents for any link it is asked to
    // make, even one it already holds.
    if (!refused && present) {
      // These conditions apply only to making a link. Removing one needs just an owner for each
      // end, so a link can still be taken away after its documents are gone.
      refused = from == to || !model_.documents.count(from) || !model_.documents.count(to);
    }
    if (refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CoreImage::Of(core()), before);
      return;
    }
    ASSERT_TRUE(r) << static_cast<int>(r.error());
    // Asking for the state that already holds succeeds without moving any version.
    if (present == has) {
      EXPECT_EQ(CoreImage::Of(core()), before);
      return;
    }
    std::vector<std::string> ends = {from};
    if (to != from) ends.push_back(to);
    for (const std::string& id : ends) {
      if (present) {
        // The first link of an id creates its owner record, and later ones only raise the count.
        // With links d1-d2 and d1-d3, d1 has count 2; removing both brings it to 0 and erases the
        // record, which frees the id if no document uses it.
        auto [it, fresh] = model_.owners.try_emplace(id, EdgeOwner{*model_.OwnerOf(id), 0, 0});
        ++it->second.edge_count;
      } else if (auto it = model_.owners.find(id); it != model_.owners.end() && --it->second.edge_count == 0) {
        model_.owners.erase(it);
      }
    }
    if (present) {
      model_.links.insert(key);
    } else {
      model_.links.erase(key);
    }
    for (const auto& [name, rev] : expected) ++model_.versions[name];
  }

  // Every stored size against a recount from what the record holds.
  void CheckRetained() {
    uint64_t provenance_total = 0;
    for (const auto& [name, entry] : core().sources) {
      EXPECT_EQ(entry.provenance_bytes, *MeasureProvenance(name, entry.provenance)) << name;
      provenance_total += entry.provenance_bytes;
    }
    EXPECT_EQ(core().provenance_bytes, provenance_total);
    for (const auto& [id, owner] : core().edge_owners) {
      EXPECT_EQ(owner.relation_bytes, *MeasureRelation(id, owner.owner)) << id;
    }
    for (const auto& [id, txn] : core().source_transactions) {
      uint64_t expected = *MeasureReplaceRequest(txn.source, txn.expected, txn.provenance, UINT64_MAX);
      // Each accepted batch adds its own measured size plus 1024 per document. Batches of two and
      // one documents add two measurements and 3 * 1024 = 3072 bytes, which is why the batch
      // boundaries are kept and not just the joined list.
      for (const auto& batch : batches_[id]) expected += *MeasureDocumentBatch(batch, UINT64_MAX) + 1024 * batch.size();
      EXPECT_EQ(txn.retained_bytes, expected);
    }
  }

  void CheckAgainstModel() {
    // A graph fed the model's documents and links.
    auto reference = ContextGraph::Create("docs", GraphLimits{});
    ASSERT_TRUE(reference);
    for (const auto& [id, doc] : model_.documents) ASSERT_TRUE(reference->Upsert(doc));
    // The model keeps a contradiction once, but the graph indexes it from both ends, so it is
    // entered twice here.
    EdgeIndex edges;
    for (const auto& [from, to, kind] : model_.links) {
      edges[from].insert(Edge{kind, to});
      if (kind == EdgeKind::kContradicts) edges[to].insert(Edge{kind, from});
    }
    // Links are restored as a whole because some may touch ids whose documents were removed, and
    // setting those one by one would be refused.
    ASSERT_TRUE(reference->RestoreEdges(edges));
    std::vector<Document> mine, theirs;
    for (const auto& [id, node] : core().graph.documents()) mine.push_back(node->document());
    for (const auto& [id, node] : reference->documents()) theirs.push_back(node->document());
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(core().graph.edges(), reference->edges());
    EXPECT_EQ(core().graph.edge_count(), reference->edge_count());
    EXPECT_EQ(core().graph.term_count(), reference->term_count());
    EXPECT_EQ(core().graph.total_text_bytes(), reference->total_text_bytes());
    for (const char* term : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
      EXPECT_EQ(core().graph.Postings(term).size(), reference->Postings(term).size()) << term;
    }
    // Equal sizes together with each model id being found prove that both sides have the same ids.
    // The relation sizes are left to the recount at the end.
    ASSERT_EQ(core().edge_owners.size(), model_.owners.size());
    for (const auto& [id, owner] : model_.owners) {
      ASSERT_EQ(core().edge_owners.count(id), 1u) << id;
      EXPECT_EQ(core().edge_owners.at(id).owner, owner.owner);
      EXPECT_EQ(core().edge_owners.at(id).edge_count, owner.edge_count);
    }
    for (const char* s : kSources) {
      EXPECT_EQ(Current(s).version, model_.versions.count(s) ? model_.versions.at(s) : 0) << s;
    }
    CheckRetained();
  }
};

TEST_F(PropertyTest, RandomSequencesMatchTheModel) {
  // The generator is not reseeded between runs, so the 20 runs of 150 steps take different paths.
  // Half of the picks go to edge settings, a quarter each to replacements and transactions.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Reset();
    model_ = Model();
    batches_.clear();
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (Pick(4)) {
        case 0: StepReplace(); break;
        case 1: StepTransaction(); break;
        default: StepEdge(); break;
      }
      // A fatal assertion inside a step returns only from that step, so the loop has to look for
      // it here.
      if (HasFatalFailure()) return;
      CheckAgainstModel();
      // Stops at the first mismatch: once model and core differ, failures in later steps would
      // only be echoes of it.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace morix::broker
