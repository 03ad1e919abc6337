// Compilation worked by hand on small graphs: the greedy choice, required
// roots, closures, excerpts, counters, steps and the token-count calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "prompt/prompt.h"
#include "select/compile.h"
#include "select/delta.h"
#include "select/snapshot.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

class CompileTest : public GraphFixture {
 protected:
  void SetUp() override {
    ResetGraph();
    auto c = TokenCountCache::Create(2048, 8 << 20);
    ASSERT_TRUE(c);
    cache_ = std::move(*c);
    lines_ = std::make_unique<LineCounter>(*cache_);
  }

  void Add(const std::string& id, const std::string& text, const std::string& source = "src",
           uint64_t start_line = 1) {
    Put(Document{id, source, text, start_line});
  }
  static ContextRequest Query(const std::string& q) {
    ContextRequest r;
    r.query = q;
    return r;
  }
  Result<ContextSnapshot> Compile(const ContextRequest& r, StepCollector* steps = nullptr) {
    return CompileContext(*graph_, r, *lines_, steps);
  }
  // The ids cited by a snapshot's blocks, block by block.
  static std::vector<std::string> CitedIds(const ContextSnapshot& s) {
    std::vector<std::string> ids;
    for (const auto& b : s.blocks) {
      for (const auto& c : b.citations) ids.push_back(c.node_id);
    }
    return ids;
  }
  uint64_t Calls() const {
    TokenCacheStats s = cache_->Stats();
    return s.hits + s.misses;
  }

  std::unique_ptr<TokenCountCache> cache_;
  std::unique_ptr<LineCounter> lines_;
};

TEST_F(CompileTest, DeclarationMatchBeatsHigherScore) {
  // Both hold parseconfig; b three times (weight 3, score 1666 * 6), a once
  // but declares it (weight 1, score 1666 * 4).
  Add("a", "class ParseConfig\n");
  Add("b", "parseconfig parseconfig parseconfig other stuff\n");
  StepCollector steps;
  auto s = Compile(Query("parseconfig"), &steps);
  ASSERT_TRUE(s);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a"}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].root_id, "a");
  EXPECT_EQ(steps[0].added_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(steps[0].signals,
            (std::vector<SelectionSignal>{SelectionSignal::kLexicalMatch, SelectionSignal::kDeclarationMatch}));
  const SelectionStats& st = s->stats;
  EXPECT_EQ(st.documents, 2u);
  EXPECT_EQ(st.lexical_matches, 2u);
  EXPECT_EQ(st.candidates, 2u);
  EXPECT_EQ(st.selected_blocks, 1u);
  EXPECT_EQ(st.selected_sources, 1u);
  EXPECT_EQ(st.query_terms, 1u);
  EXPECT_EQ(st.covered_terms, 1u);
  EXPECT_EQ(st.available_tokens, 4096u);
  // b is never chosen: once a covers the only term, b has no gain left.
  EXPECT_EQ(st.budget_rejected_roots, 0u);
  EXPECT_EQ(st.rendered_tokens, cache_->CountUncached(RenderEvidenceText(s->blocks)));
  EXPECT_TRUE(VerifySnapshot(*s, *lines_));
}

TEST_F(CompileTest, ValuePerTokenPrefersTheCheaperOption) {
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += " filler" + std::to_string(i);
  Add("a_long", "alpha" + filler + "\n");
  Add("z_short", "alpha\n");
  ContextRequest r = Query("alpha");
  r.max_blocks = 1;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"z_short"}));
}

TEST_F(CompileTest, EqualValuePerTokenKeepsTheEarlierOption) {
  Add("a", "alpha one\n");
  Add("b", "alpha two\n");
  ASSERT_EQ(cache_->CountUncached(R"({"sources":[["a","src",1,1]],"text":"alpha one\n"})"),
            cache_->CountUncached(R"({"sources":[["b","src",1,1]],"text":"alpha two\n"})"));
  ContextRequest r = Query("alpha");
  r.max_blocks = 1;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a"}));
}

TEST_F(CompileTest, EvidenceFromOneSourceCountsOnce) {
  Add("d1", "alpha\n", "s");
  Add("d2", "alpha again and again\n", "s");
  Add("d3", "alpha more\n", "t");
  ContextRequest r = Query("alpha");
  r.evidence_per_term = 2;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  std::vector<std::string> ids = CitedIds(*s);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d3"}));
  EXPECT_EQ(s->stats.covered_terms, 1u);
  EXPECT_EQ(s->stats.candidates, 3u);
}

TEST_F(CompileTest, ExpandedRootOverAContradictsLink) {
  // a: score 2000 * 4; b reached by the link with 8000 >> 1 at depth 1. Both
  // options hold {a, b}; b's half score makes it the better one.
  Add("a", "alpha\n");
  Add("b", "something else\n");
  Link("a", "b", EdgeKind::kContradicts);
  StepCollector steps;
  auto s = Compile(Query("alpha"), &steps);
  ASSERT_TRUE(s);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].root_id, "b");
  EXPECT_EQ(steps[0].added_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(steps[0].signals, (std::vector<SelectionSignal>{SelectionSignal::kGraphExpansion}));
  EXPECT_EQ(s->stats.candidates, 2u);
  EXPECT_EQ(s->stats.selected_sources, 2u);
}

TEST_F(CompileTest, RequiredRootsThatDoNotFit) {
  Add("a", "first text\n");
  Add("b", "second text\n");
  Add("c", "third text\n");
  ContextRequest r;
  r.required = {"a", "b", "c"};
  r.max_blocks = 2;
  EXPECT_EQ(Compile(r).error(), WorkerError::kBudgetUnsatisfiable);
  ContextRequest tight;
  tight.required = {"a"};
  tight.max_tokens = 3;
  EXPECT_EQ(Compile(tight).error(), WorkerError::kBudgetUnsatisfiable);
  // Closures of 3 and 3 ids, each within max_candidates 5, but not together.
  Add("d", "d\n");
  Add("e", "e text\n");
  Add("f", "f text\n");
  Link("a", "b", EdgeKind::kRequires);
  Link("a", "c", EdgeKind::kRequires);
  Link("d", "e", EdgeKind::kRequires);
  Link("d", "f", EdgeKind::kRequires);
  ContextRequest many;
  many.required = {"a", "d"};
  many.max_candidates = 5;
  many.max_blocks = 5;
  EXPECT_EQ(Compile(many).error(), WorkerError::kLimitExceeded);
}

TEST_F(CompileTest, RequiredRootsInByteOrderLeaveOutSelectedDocuments) {
  Add("a", "alpha\n");
  Add("b", "beta\n");
  Add("c", "common\n");
  Link("a", "c", EdgeKind::kRequires);
  Link("b", "c", EdgeKind::kRequires);
  ContextRequest r;
  r.required = {"a", "b"};
  StepCollector steps;
  auto s = Compile(r, &steps);
  ASSERT_TRUE(s);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].root_id, "a");
  EXPECT_EQ(steps[0].added_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(steps[1].root_id, "b");
  EXPECT_EQ(steps[1].added_ids, (std::vector<std::string>{"b"}));
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a", "c", "b"}));
  // A second root wholly inside the first's closure records no step.
  ContextRequest inner;
  inner.required = {"a", "c"};
  steps.clear();
  ASSERT_TRUE(Compile(inner, &steps));
  EXPECT_EQ(steps.size(), 1u);
}

TEST_F(CompileTest, EqualTextsFoldIntoOneBlock) {
  Add("b", "same words\n");
  Add("a", "same words\n");
  ContextRequest r;
  r.required = {"a", "b"};
  auto s = Compile(r);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->stats.selected_sources, 2u);
}

TEST_F(CompileTest, ClosureReachingARemovedDocument) {
  Add("a", "alpha\n");
  Add("gone", "beta\n");
  Link("a", "gone", EdgeKind::kRequires);
  ASSERT_TRUE(graph_->Remove("gone"));
  ContextRequest r;
  r.required = {"a"};
  EXPECT_EQ(Compile(r).error(), WorkerError::kRequiredUnavailable);
  auto s = Compile(Query("alpha"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->blocks.empty());
  EXPECT_EQ(s->stats.unavailable_roots, 1u);
  EXPECT_EQ(s->stats.candidates, 1u);
  EXPECT_EQ(s->stats.rendered_tokens, 0u);
}

TEST_F(CompileTest, ClosureOverTheCandidateLimitIsCounted) {
  Add("a", "alpha\n");
  Add("b", "b\n");
  Add("c", "c\n");
  Link("a", "b", EdgeKind::kRequires);
  Link("a", "c", EdgeKind::kRequires);
  // The cap keeps a (2 - 1 = 1 ranked candidate); expansion adds b, then the
  // list is full. a's closure {a, b, c} passes the limit; b's is {b}.
  ContextRequest r = Query("alpha");
  r.max_candidates = 2;
  r.max_blocks = 2;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stats.limit_rejected_roots, 1u);
  EXPECT_EQ(s->stats.candidates, 2u);
  // b has no query term, but as an expanded root half its score is utility.
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"b"}));
}

TEST_F(CompileTest, QueryWindowsMergeWhenTheyTouch) {
  // Ten lines; alpha on lines 1 and 4 (from 0): windows [0,3) and [3,6) touch.
  std::string touching;
  std::string apart;
  for (int i = 0; i < 10; ++i) {
    touching += (i == 1 || i == 4) ? "alpha here\n" : "line " + std::to_string(i) + "\n";
    apart += (i == 1 || i == 5) ? "alpha here\n" : "line " + std::to_string(i) + "\n";
  }
  Add("t", touching, "src", 10);
  Add("u", apart, "other", 10);
  ContextRequest r = Query("alpha");
  r.excerpt_mode = ExcerptMode::kQueryWindows;
  r.evidence_per_term = 2;  // so that the second source still adds evidence
  auto s = Compile(r);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->blocks.size(), 2u);
  const EvidenceBlock* bt = nullptr;
  const EvidenceBlock* bu = nullptr;
  for (const auto& b : s->blocks) (b.citations[0].node_id == "t" ? bt : bu) = &b;
  ASSERT_TRUE(bt && bu);
  EXPECT_EQ(bt->text, "line 0\nalpha here\nline 2\nline 3\nalpha here\nline 5");
  ASSERT_EQ(bt->citations.size(), 1u);
  EXPECT_EQ(bt->citations[0].start_line, 10u);
  EXPECT_EQ(bt->citations[0].end_line, 15u);
  EXPECT_EQ(bu->text, "line 0\nalpha here\nline 2" + std::string(kOmissionMarker) + "line 4\nalpha here\nline 6");
  ASSERT_EQ(bu->citations.size(), 2u);
  EXPECT_EQ(bu->citations[0].start_line, 10u);
  EXPECT_EQ(bu->citations[0].end_line, 12u);
  EXPECT_EQ(bu->citations[1].start_line, 14u);
  EXPECT_EQ(bu->citations[1].end_line, 16u);
}

TEST_F(CompileTest, LinkedDocumentsAreShownWhole) {
  Add("a", "alpha\nline\n");
  Add("b", "beta\n");
  Link("b", "a", EdgeKind::kRequires);  // a is the target of an allowed requires link
  ContextRequest r = Query("alpha");
  r.excerpt_mode = ExcerptMode::kQueryWindows;
  r.graph_depth = 0;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(s->blocks[0].text, "alpha\nline\n");
}

TEST_F(CompileTest, AllowedRestrictsEverything) {
  Add("a", "alpha\n");
  Add("b", "alpha beta\n");
  ContextRequest r = Query("alpha");
  r.allowed = TextSet{"a", "missing"};
  auto s = Compile(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stats.documents, 1u);
  EXPECT_EQ(s->stats.lexical_matches, 1u);
  EXPECT_EQ(CitedIds(*s), (std::vector<std::string>{"a"}));
  ContextRequest none = Query("alpha");
  none.allowed = TextSet{};
  none.required = {"a"};
  EXPECT_EQ(Compile(none).error(), WorkerError::kRequiredUnavailable);
}

TEST_F(CompileTest, SixtyFourQueryTerms) {
  std::string q64;
  for (int i = 0; i < 64; ++i) q64.append("w").append(std::to_string(i)).append(" ");
  EXPECT_TRUE(Compile(Query(q64 + "the and for which")));
  EXPECT_EQ(Compile(Query(q64 + "w64")).error(), WorkerError::kLimitExceeded);
}

TEST_F(CompileTest, TokenCountCalls) {
  // Quotes, backslashes, controls, CR LF and non-ASCII: the option's line,
  // rendered without building its block, must be the selection's line.
  Add("a", "alpha \"q\" \\ \t\x01 caf\xC3\xA9\r\nsecond line", "src/\xE6\x97\xA5 \"x\"", 7);
  // Nothing required: "" is counted once; then the option, the trial, the
  // final text and the seal check all count the same single line.
  auto s = Compile(Query("alpha"));
  ASSERT_TRUE(s);
  const std::string line = RenderEvidenceText(s->blocks);
  TokenCacheStats st = cache_->Stats();
  EXPECT_EQ(st.misses, 2u);
  EXPECT_EQ(st.hits, 3u);
  EXPECT_EQ(st.entries, 2u);
  EXPECT_EQ(st.text_bytes, line.size());
  // A refused trial is not counted when it breaks the block limit first.
  Add("b", "alpha beta\n");
  ContextRequest r = Query("alpha");
  r.required = {"b"};
  r.max_blocks = 1;
  const uint64_t before = Calls();
  auto t = Compile(r);
  ASSERT_TRUE(t);
  // The required text, option a (built, never evaluated: the block limit is
  // reached), the final text and the seal check.
  EXPECT_EQ(Calls() - before, 1u + 1u + 1u + 1u);
}

TEST_F(CompileTest, RoundTripsHoldForEveryPairOfCompiledSnapshots) {
  Add("a", "alpha beta gamma\n", "s1");
  Add("b", "beta delta\nmore text\n", "s2");
  Add("c", "gamma epsilon alpha\n", "s3");
  Add("d", "delta\n\"quoted\" \\ text\n", "s4");
  Link("a", "b", EdgeKind::kRelated);
  Link("c", "d", EdgeKind::kContradicts);
  std::vector<ContextSnapshot> snaps;
  for (const char* q : {"alpha", "beta delta", "gamma", "epsilon quoted", "nothing matches here"}) {
    for (ExcerptMode mode : {ExcerptMode::kFull, ExcerptMode::kQueryWindows}) {
      ContextRequest r = Query(q);
      r.excerpt_mode = mode;
      r.max_blocks = 3;
      auto s = Compile(r);
      ASSERT_TRUE(s) << q;
      snaps.push_back(std::move(*s));
    }
  }
  for (const ContextSnapshot& base : snaps) {
    for (const ContextSnapshot& target : snaps) {
      auto delta = ComputeContextDelta(base, target, *lines_);
      ASSERT_TRUE(delta);
      auto rebuilt = ApplyContextDelta(base, *delta, *lines_);
      ASSERT_TRUE(rebuilt);
      EXPECT_EQ(*rebuilt, target);
    }
    auto prompt = RenderPrompt(base, 1000000, *lines_);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(VerifyPrompt(*prompt, base, *lines_));
    for (size_t n = 1; n <= base.blocks.size(); ++n) {
      auto cited = ResolvePromptCitation(base, *prompt, "c" + std::to_string(n), *lines_);
      ASSERT_TRUE(cited);
      EXPECT_EQ(*cited, base.blocks[n - 1].citations);
    }
  }
}

}  // namespace
}  // namespace morix
