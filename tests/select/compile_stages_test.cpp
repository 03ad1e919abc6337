// The compilation's shortcuts held to their plain forms, byte for byte: the
// rendered line of a block that was never built (a full document, planned
// query windows, a block with citations folded in, a pre-escaped text)
// against the line of the built block; the trial text of an option against
// the selection rendered after the merge; and the compile answer from the
// seal against the answer that verifies again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "select/compile.h"
#include "select/compile_scope_internal.h"
#include "select/evidence_line.h"
#include "select/root_evidence_internal.h"
#include "select/selection_internal.h"
#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using namespace compile_internal;
using testing::Cite;
using testing::Hex;

// Renders the built block through the general AppendEvidenceLine. The tests below use this as the
// expected text for each shortcut, so a change in the line format shows up as a difference between
// the two paths, not against fixed strings.
std::string LineOf(const EvidenceBlock& b) {
  std::string line;
  AppendEvidenceLine(line, b);
  return line;
}

// The block a fold leaves: both citation lists together, sorted, each once.
EvidenceBlock Folded(std::string text, std::vector<Citation> sorted, const std::vector<Citation>& extra) {
  // The sort must come before the unique, which drops only equal neighbours. An own list a, b with
  // b, a, b added becomes a, a, b, b, b and then a, b. Citations that differ only in end_line or
  // digest are not equal, so both stay.
  sorted.insert(sorted.end(), extra.begin(), extra.end());
  std::sort(sorted.begin(), sorted.end(), CitationLess);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return EvidenceBlock{std::move(text), std::move(sorted)};
}

// --- Rendered lines -------------------------------------------------------------

struct MergeCase {
  const char* label;
  std::string text;
  std::vector<Citation> sorted;  // ascending, no repeats
  // May be out of order, repeat itself or repeat the block's own citations; only the own list has
  // to come in sorted.
  std::vector<Citation> extra;
};

// Each case aims at one position or repeat in the merge. In "interleaved and out of order" the own
// a, b meet odd, upper, a_end, and the fold gives upper, a, a_end, b, odd: an addition before,
// between and after the block's own.
std::vector<MergeCase> MergeCases() {
  const Citation a = Cite("a", "s", 'a', 1, 2);
  const Citation a_end = Cite("a", "s", 'a', 1, 3);    // differs in end_line only
  const Citation a_digest = Cite("a", "s", 'b', 1, 2);  // differs in the digest only
  const Citation b = Cite("b", "s", 'a', 4, 4);
  const Citation upper = Cite("B", "s", 'a', 9, 9);    // before every lowercase id
  // Quote, backslash, multibyte, tab and control bytes in the id and source exercise escaping, and
  // the end line is the largest uint64_t, twenty digits long.
  const Citation odd = Cite("q\"u\\o", "src/\xE6\x97\xA5 \"x\"\t\x01", 'f', 7, 18446744073709551615u);
  return {
      {"nothing added", "text", {a, b}, {}},
      {"added before", "text", {b}, {a}},
      {"added after", "text", {a}, {b}},
      {"interleaved and out of order", "x", {a, b}, {odd, upper, a_end}},
      {"repeats of the block's own", "x", {a, b}, {b, a, b}},
      {"repeats among the added", "x", {a}, {upper, upper, a_digest, upper}},
      {"no citations of its own", "x", {}, {b, a, a}},
      {"escapes in text and sources", "q\"\\\r\n\t\x01\x1f\x7f caf\xC3\xA9 \xE2\x80\xA8 <|endoftext|>", {odd},
       {a, odd}},
  };
}

TEST(EvidenceLine, MergedLineIsTheLineOfTheFoldedBlock) {
  for (const MergeCase& c : MergeCases()) {
    // The output starts with text already in it, so a shortcut that cleared or overwrote the
    // string instead of appending would fail here.
    std::string got = "kept}\n";
    AppendMergedEvidenceLine(got, c.text, c.sorted, c.extra);
    EXPECT_EQ(got, "kept}\n" + LineOf(Folded(c.text, c.sorted, c.extra))) << c.label;
  }
}

TEST(EvidenceLine, EscapedAndSingleCitationLinesAreTheGeneralLine) {
  for (const MergeCase& c : MergeCases()) {
    const EvidenceBlock b = Folded(c.text, c.sorted, c.extra);
    // The escaped form is made once here and handed over in place of the raw text; the result must
    // be the same as when the general path escapes the text itself.
    std::string text_json;
    AppendJsonString(text_json, b.text);
    std::string got = "{}";
    // The returned offset counts from the start of the whole string, not of the line, so it
    // includes the two bytes of "{}" already there. The substr below relies on that to find the
    // escaped text again.
    const size_t at = AppendEvidenceLineEscaped(got, b.citations, text_json);
    EXPECT_EQ(got, "{}" + LineOf(b)) << c.label;
    EXPECT_EQ(got.substr(at, text_json.size()), text_json) << c.label;
    // No digest is passed to the single-citation call, so a and a_digest yield the same line here,
    // and that line must still equal the general one.
    for (const Citation& one : b.citations) {
      std::string single;
      AppendSingleCitationLine(single, one.node_id, one.source, one.start_line, one.end_line, b.text);
      EXPECT_EQ(single, LineOf(EvidenceBlock{b.text, {one}})) << c.label;
    }
  }
}

TEST(EvidenceLine, RandomFoldsMatchTheFoldedBlock) {
  std::mt19937_64 rng(31);
  // The small pools make repeats and near repeats frequent: "a" is a prefix of "ab", "B" sorts
  // before the lowercase ids, and two ids need escaping.
  const std::vector<std::string> ids = {"a", "ab", "B", "b\"", "\\"};
  const std::vector<std::string> sources = {"s", "s2", "\xC3\xA9"};
  auto random_citation = [&] {
    // Start lines run from 1 to 3 and each range covers one or two lines, so citations often agree
    // in all but the end line.
    uint64_t start = 1 + rng() % 3;
    return Cite(ids[rng() % ids.size()], sources[rng() % sources.size()], "ab"[rng() % 2], start,
                start + rng() % 2);
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<Citation> sorted;
    for (uint64_t n = rng() % 6; n > 0; --n) sorted.push_back(random_citation());
    // Folding with nothing added sorts the draws and drops repeats, which gives the ascending,
    // repeat-free list the merge expects as its own. Five draws may leave fewer than five
    // citations.
    sorted = Folded("", sorted, {}).citations;
    std::vector<Citation> extra;
    for (uint64_t n = rng() % 6; n > 0; --n) {
      // About a third of the additions copy one of the block's own citations, to hit the duplicate
      // path. The empty test has to come first, since a remainder by a size of zero is undefined.
      extra.push_back(!sorted.empty() && rng() % 3 == 0 ? sorted[rng() % sorted.size()] : random_citation());
    }
    std::string got;
    AppendMergedEvidenceLine(got, "t", sorted, extra);
    ASSERT_EQ(got, LineOf(Folded("t", sorted, extra))) << "round " << round;
  }
}

// Random sessions of compiles over a graph whose sources are replaced and
// whose cache is cleared between them: every answer and the cache's counters
// after it are those of the plain counting, with bounds small enough that
// documents' lines leave the cache between compiles.
TEST(CompileSessions, KeyedDocumentLinesMatchPlainCounting) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "omega", "x = 1;", "{", "}", "\"q\"",
                                          "caf\xC3\xA9", "\t", "kappa"};
  // With three entries lines are pushed out again and again, while with forty more of them stay;
  // the byte bound of 6000 is the same in both runs.
  for (const uint64_t entries : {uint64_t{3}, uint64_t{40}}) {
    SCOPED_TRACE(entries);
    auto g = ContextGraph::Create("d", GraphLimits{});
    ASSERT_TRUE(g);
    ContextGraph& graph = *g;
    // Two separate caches with equal bounds, one behind each counter. They see the same requests
    // in the same order, so their counters can be compared step by step.
    auto fast_cache = testing::MakeCache(entries, 6000);
    testing::PlainCountingCache plain_cache(testing::MakeCache(entries, 6000));
    LineCounter fast(*fast_cache);
    LineCounter plain(plain_cache);
    std::mt19937 rng(static_cast<uint32_t>(entries));
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    // Gives one to eight lines of one to six words. The newline goes between lines only, so the
    // text has no closing newline.
    auto text = [&] {
      std::string t;
      const size_t lines = 1 + rng() % 8;
      for (size_t l = 0; l < lines; ++l) {
        if (l) t += "\n";
        const size_t n = 1 + rng() % 6;
        for (size_t w = 0; w < n; ++w) t += (w ? " " : "") + pick(words);
      }
      return t;
    };
    // Ids carry the source number, so two sources cannot clash, but one source may draw an id such
    // as "s2-4" twice. Sorting by id puts such repeats side by side and unique keeps one of them.
    auto replace = [&](int source) {
      std::vector<Document> docs;
      const size_t n = 1 + rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        docs.push_back(Document{"s" + std::to_string(source) + "-" + std::to_string(rng() % 6),
                                "src/" + std::to_string(source), text(), 1 + rng() % 3});
      }
      std::sort(docs.begin(), docs.end(), [](const Document& a, const Document& b) { return a.id < b.id; });
      docs.erase(std::unique(docs.begin(), docs.end(), [](const Document& a, const Document& b) { return a.id == b.id; }),
                 docs.end());
      ASSERT_TRUE(graph.ReplaceSource("src/" + std::to_string(source), std::move(docs)));
    };
    for (int source = 0; source < 4; ++source) replace(source);
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      // Of twenty values, 0 to 2 replace a source, 3 clears the caches and the other sixteen
      // compile.
      const uint32_t op = rng() % 20;
      if (op < 3) {
        replace(static_cast<int>(rng() % 4));
        continue;
      }
      if (op == 3) {
        // Both sides are cleared in the same step; clearing only one would make the hit and miss
        // counts drift apart from then on.
        ASSERT_TRUE(fast.Clear().ok());
        ASSERT_TRUE(plain.Clear().ok());
        continue;
      }
      ContextRequest r;
      r.query = pick(words) + " " + pick(words);
      r.excerpt_mode = rng() % 2 ? ExcerptMode::kQueryWindows : ExcerptMode::kFull;
      // A third of the requests get only 30 to 89 tokens, so tight selections and refusals are
      // compared as well as roomy ones.
      r.max_tokens = rng() % 3 == 0 ? 30 + rng() % 60 : 4096;
      // Both compiles read the same graph and request, and only the counter differs, so a
      // difference in the outcome comes from the counting.
      auto a = CompileSealedContext(graph, r, fast, nullptr);
      auto b = CompileSealedContext(graph, r, plain, nullptr);
      ASSERT_EQ(a.ok(), b.ok());
      if (a.ok()) {
        auto ja = BuildSnapshotResult(std::move(*a), fast);
        auto jb = BuildSnapshotResult(std::move(*b), plain);
        ASSERT_TRUE(ja && jb);
        ASSERT_EQ(ja->ToJson(), jb->ToJson());
      } else {
        // A refusal must match too: the same error from both sides, not merely a failure on each.
        ASSERT_EQ(a.error(), b.error());
      }
      // The counters are checked after each compile, not once at the end, so the traced step is
      // close to where the two caches first part.
      const TokenCacheStats x = fast_cache->Stats(), y = plain_cache.Stats();
      ASSERT_EQ(x.hits, y.hits);
      ASSERT_EQ(x.misses, y.misses);
      ASSERT_EQ(x.entries, y.entries);
      ASSERT_EQ(x.text_bytes, y.text_bytes);
    }
  }
}

// --- Stages over a graph --------------------------------------------------------------

class CompileStagesTest : public GraphFixture {
 protected:
  void SetUp() override { ResetGraph(); }

  // Callers pass ids they have just Put. The check is an EXPECT because the ASSERT macros return
  // without a value and so need a void function.
  const DocumentNode& Node(const std::string& id) {
    const DocumentNode* d = graph_->Find(id);
    EXPECT_NE(d, nullptr) << id;
    return *d;
  }
};

TEST_F(CompileStagesTest, FullDocumentLineIsTheLineOfTheBuiltBlock) {
  // The last field is the number of the first line. "high-start" has three lines and begins at the
  // uint64_t maximum minus 2, so its last line lands exactly on the maximum without wrapping. The
  // others vary line endings, blank lines and escapes.
  const std::vector<Document> docs = {
      {"plain", "src", "one line", 1},
      {"final-lf", "src", "one\ntwo\n", 3},
      {"crlf", "src", "one\r\ntwo\r\n\r\nlast", 10},
      {"lone-cr", "src", "a\rb\n", 2},
      {"blank-lines", "src", "\n\n x \n", 1},
      {"high-start", "src", "a\nb\nc", 18446744073709551615u - 2},
      {"q\"uote\\id", "src/\xE6\x97\xA5 \"x\" \\", "\"q\" \\ \t\x01\x7f caf\xC3\xA9\r\n<|endoftext|>", 7},
  };
  for (const Document& doc : docs) Put(doc);
  for (const Document& doc : docs) {
    const DocumentNode& d = Node(doc.id);
    auto block = FullDocumentBlock(d);
    ASSERT_TRUE(block) << doc.id;
    EXPECT_EQ(block->text, doc.text) << doc.id;
    // A full block has a single citation for the whole document, equal to what FullCitation gives
    // without building the block.
    ASSERT_EQ(block->citations.size(), 1u) << doc.id;
    EXPECT_EQ(block->citations[0], FullCitation(d)) << doc.id;
    std::string got = "x";
    AppendFullDocumentLine(got, d);
    EXPECT_EQ(got, "x" + LineOf(*block)) << doc.id;
  }
}

TEST_F(CompileStagesTest, PlannedQueryWindowsAreTheBuiltBlock) {
  // Random texts of few words, so that windows overlap, touch and stand
  // apart; some lines end in CR LF, some are blank, some hold the marker.
  std::mt19937_64 rng(17);
  // The query word "omitted" is also a plain word of the text, so it can occur outside a marker
  // line, and the empty word yields blank lines.
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "omitted", "x", "\"q\"", "caf\xC3\xA9", ""};
  // The plain newline is listed twice to be drawn half the time. The last ending adds a whole
  // marker line after the current one.
  const std::vector<std::string> ends = {"\n", "\n", "\r\n", "\n[\xE2\x80\xA6 omitted \xE2\x80\xA6]\n"};
  const std::vector<TextSet> queries = {{"alpha"}, {"alpha", "beta", "omitted"}, {"gamma", "missing"}, {"beta", "src"}};
  // State left from an earlier document or query must not leak into the next line, and only reuse
  // can show that.
  QueryWindows plan;  // reused across documents, as a compilation does
  for (int round = 0; round < 300; ++round) {
    ResetGraph();
    std::string text;
    for (uint64_t n = rng() % 12; n > 0; --n) {
      text += words[rng() % words.size()];
      if (rng() % 2) text += " " + words[rng() % words.size()];
      text += ends[rng() % ends.size()];
    }
    if (rng() % 4 == 0) text += words[rng() % words.size()];
    if (text.find_first_not_of(" \r\n") == std::string::npos) text += "x";  // blank texts are refused
    Put(Document{"d", rng() % 2 ? "src" : "docs/beta", text, 1 + rng() % 3});
    const DocumentNode& d = Node("d");
    Eligibility eligible(*graph_, std::nullopt);
    for (const TextSet& query : queries) {
      QueryTerms terms(*graph_, query, eligible);
      SCOPED_TRACE("round " + std::to_string(round) + " query " + query.front());
      // The built block is the reference: the plan has to succeed and fail on the same documents.
      // Where both refuse there is nothing to render, and the loop goes on to the next query.
      auto block = QueryWindowBlock(d, terms);
      Status planned = PlanQueryWindows(d, terms, plan);
      ASSERT_EQ(planned.ok(), block.ok());
      if (!block) continue;
      std::string got = "x";
      AppendQueryWindowLine(got, d, plan);
      EXPECT_EQ(got, "x" + LineOf(*block));
      // The expected mask is the union over the citations: if one window covers bit 0 and another
      // bit 1, the plan must report both bits, binary 11.
      TermMask covered = 0;
      for (const Citation& c : block->citations) covered |= CitationCoverage(terms, d, c, block->text);
      EXPECT_EQ(QueryWindowCoverage(terms, plan), covered);
    }
  }
}

TEST_F(CompileStagesTest, PlannedQueryWindowsRefuseWhatTheBlockRefuses) {
  // The limits are raised before the reset so that the graph accepts the long document, whose
  // first line alone has kMaxBlockTextBytes bytes.
  GraphLimits limits;
  limits.max_document_bytes = 4u << 20;
  limits.max_total_bytes = 16u << 20;
  ResetGraph(limits);
  std::string apart;  // 4097 windows
  for (int i = 0; i < 4097; ++i) apart += "alpha\nx\nx\nx\n";
  // The line before the match already has the full permitted size, so a window holding both it and
  // the match is over the limit.
  std::string long_window(kMaxBlockTextBytes, 'y');
  long_window += "\nalpha\n";
  Put(Document{"apart", "src", apart, 1});
  Put(Document{"long", "src", long_window, 1});
  Eligibility eligible(*graph_, std::nullopt);
  QueryTerms terms(*graph_, TextSet{"alpha"}, eligible);
  QueryWindows plan;
  for (const char* id : {"apart", "long"}) {
    EXPECT_EQ(QueryWindowBlock(Node(id), terms).error(), WorkerError::kIntegrity) << id;
    // The plan has to refuse with the same error by itself; otherwise a caller that skips the
    // built block would render a line the block path rejects.
    EXPECT_EQ(PlanQueryWindows(Node(id), terms, plan).error(), WorkerError::kIntegrity) << id;
  }
}

// One way of growing a selection, replayed on fresh selections so that the
// trial and the real merge start from equal states.
struct Grown {
  const DocumentNode* node;
  bool windows;  // merge the query-window block, else the full one
};

class TrialTest : public CompileStagesTest {
 protected:
  void Build(std::mt19937_64& rng) {
    ResetGraph();
    // Each text holds "alpha" or "beta", so the trial's query has a match in any document and its
    // window block can be required to exist. With five texts, six or more documents must share at
    // least one, which lets merges meet equal texts.
    const std::vector<std::string> texts = {"alpha\n", "alpha beta\nbeta\n", "gamma\nalpha\ngamma\ngamma\nbeta",
                                            "beta", "delta alpha\r\n"};
    const std::vector<std::string> sources = {"s1", "s2", "s\"3"};
    // The ids of the last round name documents of the graph just dropped.
    ids_.clear();
    const uint64_t n = 2 + rng() % 10;
    for (uint64_t i = 0; i < n; ++i) {
      ids_.push_back("d" + std::to_string(i));
      Put(Document{ids_.back(), sources[rng() % sources.size()], texts[rng() % texts.size()], 1 + rng() % 5});
    }
  }

  Result<EvidenceBlock> BlockOf(const Grown& g, const QueryTerms& terms) {
    return g.windows ? QueryWindowBlock(*g.node, terms) : FullDocumentBlock(*g.node);
  }

  // Replays the steps in order on the given selection. A document drawn twice counts once, in its
  // first form: full d1 followed by the windows of d1 leaves the full block. UpdateEvidence runs
  // once after the last merge, before anything is rendered.
  void Grow(Selection& s, const std::vector<Grown>& steps, const QueryTerms& terms) {
    for (const Grown& g : steps) {
      if (s.Selected(g.node)) continue;
      auto block = BlockOf(g, terms);
      ASSERT_TRUE(block);
      // Each merge is paired with a Select of the same document, which is what makes the Selected
      // test above skip a later repeat.
      s.Merge(std::move(*block), *g.node);
      s.Select(g.node);
    }
    s.UpdateEvidence();
  }

  std::vector<std::string> ids_;
};

TEST_F(TrialTest, TrialTextIsTheSelectionRenderedAfterTheMerge) {
  std::mt19937_64 rng(5);
  const TextSet query = {"alpha", "beta", "omitted"};
  for (int round = 0; round < 400; ++round) {
    Build(rng);
    Eligibility eligible(*graph_, std::nullopt);
    QueryTerms terms(*graph_, query, eligible);
    std::vector<Grown> before;
    // Zero to four steps, so some trials start from an empty selection; about a third merge query
    // windows.
    for (uint64_t k = rng() % 5; k > 0; --k) before.push_back({&Node(ids_[rng() % ids_.size()]), rng() % 3 == 0});

    Selection tried(graph_->slot_count(), terms);
    Grow(tried, before, terms);
    // An option's blocks: documents not selected yet, each at most once;
    // one of them may hold its query windows, built ahead as an anchor is.
    std::vector<const DocumentNode*> option;
    // A draw that is already selected or already in the option is dropped, not redrawn. The option
    // can therefore end up shorter than drawn, or empty, and then the trial must equal the present
    // rendering.
    for (uint64_t k = 1 + rng() % 4; k > 0; --k) {
      const DocumentNode* d = &Node(ids_[rng() % ids_.size()]);
      if (!tried.Selected(d) && std::find(option.begin(), option.end(), d) == option.end()) option.push_back(d);
    }
    // Sized in full before the loop because the pending blocks keep pointers to its elements;
    // growing it later could move them and leave those pointers dangling.
    std::vector<EvidenceBlock> windows(option.size());
    std::vector<PendingBlock> pending;
    // The real merge replays the earlier steps and then the option in the same order and form as
    // the trial, so the two results are comparable byte for byte.
    std::vector<Grown> after = before;
    for (size_t k = 0; k < option.size(); ++k) {
      const bool anchor = rng() % 3 == 0;
      if (anchor) {
        auto w = QueryWindowBlock(*option[k], terms);
        ASSERT_TRUE(w);
        windows[k] = std::move(*w);
      }
      // A null block marks a document whose full text is to be used, with no block built ahead;
      // the matching step in after carries the same choice.
      pending.push_back(PendingBlock{option[k], anchor ? &windows[k] : nullptr});
      after.push_back({option[k], anchor});
    }
    // Limits of 0 to 7 against at most eight merged documents bring up both outcomes.
    const uint64_t max_blocks = rng() % 8;
    const std::string before_text = tried.Render();
    std::optional<std::string> trial = tried.RenderWith(pending, max_blocks);

    Selection merged(graph_->slot_count(), terms);
    Grow(merged, after, terms);
    SCOPED_TRACE("round " + std::to_string(round));
    // The limit is inclusive: five blocks with a limit of five must render, while a limit of four
    // must give no text.
    if (merged.block_count() > max_blocks) {
      EXPECT_FALSE(trial);
    } else {
      ASSERT_TRUE(trial);
      EXPECT_EQ(*trial, merged.Render());
    }
    // Trying changes nothing.
    EXPECT_EQ(tried.Render(), before_text);
  }
}

// --- The seal and the compile answer ----------------------------------------------

SelectionStats StatsFor(const std::vector<EvidenceBlock>& blocks, const TokenCountCache& cache) {
  // The figures have to agree with the blocks, since the seal checks them. Tokens come from
  // CountUncached and not from a LineCounter, whose lookups the tests compare.
  SelectionStats stats;
  stats.selected_blocks = blocks.size();
  stats.selected_sources = 2;  // doc-a and doc-b
  stats.rendered_tokens = cache.CountUncached(RenderEvidenceText(blocks));
  // Must not be below rendered_tokens, or the seal refuses the stats.
  stats.available_tokens = 1000;
  stats.documents = 5;
  return stats;
}

TEST(SealedSnapshot, AnswerIsTheVerifiedAnswerWithTheSameCounts) {
  const std::vector<EvidenceBlock> blocks = testing::SampleBlocks();
  // Sealed, then verified again for the answer, as before.
  testing::Counting plain;
  auto snapshot = NewContextSnapshot("docs", "p", std::string(kTokenizerId), 3, blocks, StatsFor(blocks, *plain.cache));
  ASSERT_TRUE(snapshot);
  // This check and the one made for the answer both go through the same counter, so the cache
  // statistics compared at the end include both.
  ASSERT_TRUE(VerifySnapshot(*snapshot, plain.lines));
  auto want = BuildSnapshotResult(*snapshot, plain.lines);
  ASSERT_TRUE(want);
  // Sealed and checked in one step, answered without a second check.
  testing::Counting sealed_counting;
  auto sealed = SealContextSnapshot("docs", "p", std::string(kTokenizerId), 3, blocks,
                                    StatsFor(blocks, *sealed_counting.cache), sealed_counting.lines);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->snapshot, *snapshot);
  EXPECT_EQ(sealed->rendered, RenderEvidenceText(blocks));
  // The sealed value is moved away here, so its snapshot and rendered text are compared
  // beforehand.
  auto got = BuildSnapshotResult(std::move(*sealed), sealed_counting.lines);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ToJson(), want->ToJson());
  const TokenCacheStats a = plain.cache->Stats();
  const TokenCacheStats b = sealed_counting.cache->Stats();
  // Skipping the second check must not show in the statistics: the short path has to leave the
  // same hits, misses, entries and bytes as the path that verifies twice.
  EXPECT_EQ(b.hits, a.hits);
  EXPECT_EQ(b.misses, a.misses);
  EXPECT_EQ(b.entries, a.entries);
  EXPECT_EQ(b.text_bytes, a.text_bytes);
}

TEST(SealedSnapshot, BrokenCountersFailTheSealAndTheAnswer) {
  const std::vector<EvidenceBlock> blocks = testing::SampleBlocks();
  testing::Counting counting;
  struct Break {
    const char* label;
    void (*apply)(SelectionStats&);
  };
  // Each entry spoils one figure of otherwise right stats, so a refusal points to that figure's
  // check. In the last, 40 rendered tokens would be set against 39 available.
  const Break breaks[] = {
      {"selected_blocks", [](SelectionStats& s) { ++s.selected_blocks; }},
      {"selected_sources", [](SelectionStats& s) { --s.selected_sources; }},
      {"rendered_tokens", [](SelectionStats& s) { ++s.rendered_tokens; }},
      {"available_tokens", [](SelectionStats& s) { s.available_tokens = s.rendered_tokens - 1; }},
  };
  for (const Break& b : breaks) {
    SelectionStats stats = StatsFor(blocks, *counting.cache);
    b.apply(stats);
    auto sealed = SealContextSnapshot("docs", "p", std::string(kTokenizerId), 3, blocks, stats, counting.lines);
    ASSERT_FALSE(sealed) << b.label;
    EXPECT_EQ(sealed.error(), WorkerError::kIntegrity) << b.label;
  }
  // The stats are the right ones again, so this refusal is not about a counter.
  EXPECT_EQ(SealContextSnapshot("", "p", std::string(kTokenizerId), 3, blocks, StatsFor(blocks, *counting.cache),
                                counting.lines)
                .error(),
            WorkerError::kIntegrity);
  // A rendered text that does not count what the seal says is not answered.
  auto sealed = SealContextSnapshot("docs", "p", std::string(kTokenizerId), 3, blocks,
                                    StatsFor(blocks, *counting.cache), counting.lines);
  ASSERT_TRUE(sealed);
  // Adds one more well-formed line after sealing while the sealed token count stays that of the
  // shorter text. The answer has to notice the mismatch, although it does not verify the snapshot
  // again.
  sealed->rendered += "\n{\"sources\":[],\"text\":\"more\"}";
  EXPECT_EQ(BuildSnapshotResult(std::move(*sealed), counting.lines).error(), WorkerError::kIntegrity);
}

TEST(SealedSnapshot, SealTakingTheCallersEntryCountsAsALookup) {
  // The caller counts the rendered evidence and hands the entry to the seal,
  // as a compilation does; the counters must come out as with no entry, also
  // when the cache cannot hold the text or holds nothing.
  struct Bounds {
    uint64_t entries, bytes;
  };
  // The first bounds are ample, the second allow many entries but only 16 bytes of text, and the
  // third hold nothing.
  for (Bounds b : {Bounds{2048, 8u << 20}, Bounds{2048, 16}, Bounds{0, 0}}) {
    SCOPED_TRACE(std::to_string(b.entries) + " entries, " + std::to_string(b.bytes) + " bytes");
    for (const std::vector<EvidenceBlock>& blocks : {testing::SampleBlocks(), std::vector<EvidenceBlock>{}}) {
      // Runs count, seal and answer on a fresh cache, so both calls start from zero counters and
      // differ only in whether the entry is passed on.
      auto seal = [&](bool pass_entry) {
        auto cache = testing::MakeCache(b.entries, b.bytes);
        LineCounter lines(*cache);
        SelectionStats stats = StatsFor(blocks, *cache);
        // StatsFor assumes the two sources of the sample blocks; with no blocks that figure would
        // fail the seal.
        if (blocks.empty()) stats.selected_sources = 0;
        TokenCacheEntry counted;
        // Both runs make this lookup and fill the entry, even the one that then hands over an
        // empty entry; otherwise their counters would differ before the seal began.
        stats.rendered_tokens = lines.CountJoinedLines(RenderEvidenceText(blocks), &counted);
        auto sealed = SealContextSnapshot("docs", "p", std::string(kTokenizerId), 3, blocks, stats, lines,
                                          pass_entry ? counted : TokenCacheEntry{});
        // The lambda returns a value, so ASSERT cannot be used; a failure is recorded and the
        // answer stays empty.
        EXPECT_TRUE(sealed);
        std::string answer;
        if (sealed) {
          auto result = BuildSnapshotResult(std::move(*sealed), lines);
          EXPECT_TRUE(result);
          if (result) answer = result->ToJson();
        }
        const TokenCacheStats c = cache->Stats();
        // Packing the answer and the four counters into one list lets a single comparison cover
        // them and print them all when they differ.
        return std::vector<std::string>{answer, std::to_string(c.hits), std::to_string(c.misses),
                                        std::to_string(c.entries), std::to_string(c.text_bytes)};
      };
      EXPECT_EQ(seal(true), seal(false));
    }
  }
}

}  // namespace
}  // namespace morix
