// Selection explanations: the steps of a compilation replayed for its
// snapshot, refused when any field of the snapshot or the graph revision
// differs, and their value form.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "select/compile.h"
#include "select/explain.h"
#include "select/request.h"
#include "select/snapshot.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

// Checks that a selection can be explained by replaying its request against the graph, and that
// this works only for a snapshot equal to what the replay gives. Each test fills the graph through
// Add, compiles a request into a snapshot, then passes the same request and snapshot to
// ExplainSelection. SetUp must run first, because compiling and explaining share the graph and the
// line counter made there.
class ExplainTest : public GraphFixture {
 protected:
  void SetUp() override {
    ResetGraph();
    auto c = TokenCountCache::Create(2048, 8 << 20);
    ASSERT_TRUE(c);
    cache_ = std::move(*c);
    lines_ = std::make_unique<LineCounter>(*cache_);
  }
  // Adding an id that is already present changes that document and moves the graph revision, which
  // the revision test relies on.
  void Add(const std::string& id, const std::string& text, const std::string& source = "src",
           uint64_t start_line = 1) {
    Put(Document{id, source, text, start_line});
  }
  static ContextRequest Query(const std::string& q) {
    ContextRequest r;
    r.query = q;
    return r;
  }
  // Steps are recorded only if a collector is passed; the tests that need just the snapshot leave
  // it null.
  Result<ContextSnapshot> Compile(const ContextRequest& r, StepCollector* steps = nullptr) {
    return CompileContext(*graph_, r, *lines_, steps);
  }

  // Declared before lines_, which is built from it, so it is destroyed after lines_.
  std::unique_ptr<TokenCountCache> cache_;
  std::unique_ptr<LineCounter> lines_;
};

// --- Explanations -----------------------------------------------------------------

TEST_F(ExplainTest, ExplainComparesEveryField) {
  Add("a", "alpha one\n", "s1");
  Add("b", "alpha two\nbeta\n", "s2");
  ContextRequest r = Query("alpha beta");
  // b holds both alpha and beta and could cover the query alone. Asking for two pieces of evidence
  // per term leaves a something to add, and the distinct sources s1 and s2 let both count.
  r.evidence_per_term = 2;
  StepCollector steps;
  auto s = Compile(r, &steps);
  ASSERT_TRUE(s);
  // The changes below reach into blocks[1], so the test can't go on with fewer than two blocks.
  ASSERT_EQ(s->blocks.size(), 2u);
  auto e = ExplainSelection(*graph_, *lines_, r, *s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->schema, "morix.context-selection-explanation.v1");
  EXPECT_EQ(e->snapshot_id, s->id);
  EXPECT_EQ(e->request_id, *ExplanationRequestDigest(r));
  EXPECT_EQ(e->checked_graph_revision, graph_->revision());
  EXPECT_EQ(e->tokenizer, std::string(kTokenizerId));
  // The replay must give the very steps that the first compilation recorded, in the same order.
  EXPECT_EQ(e->steps, steps);

  using Change = std::function<void(ContextSnapshot&)>;
  // Each row alters one thing in a way that can't leave it as it was: the id's first character
  // becomes 1 if it was 0 and 0 otherwise, and the digest row flips one bit.
  std::vector<std::pair<std::string, Change>> changes = {
      {"id", [](ContextSnapshot& x) { x.id[0] = x.id[0] == '0' ? '1' : '0'; }},
      {"domain", [](ContextSnapshot& x) { x.domain += "x"; }},
      {"policy_revision", [](ContextSnapshot& x) { x.policy_revision += "x"; }},
      {"tokenizer", [](ContextSnapshot& x) { x.tokenizer += "x"; }},
      {"graph_revision", [](ContextSnapshot& x) { ++x.graph_revision; }},
      {"a block less", [](ContextSnapshot& x) { x.blocks.pop_back(); }},
      {"block text", [](ContextSnapshot& x) { x.blocks[1].text += " "; }},
      {"a citation more", [](ContextSnapshot& x) { x.blocks[1].citations.push_back(x.blocks[0].citations[0]); }},
      {"node_id", [](ContextSnapshot& x) { x.blocks[1].citations[0].node_id += "x"; }},
      {"source", [](ContextSnapshot& x) { x.blocks[1].citations[0].source += "x"; }},
      {"document_digest", [](ContextSnapshot& x) { x.blocks[1].citations[0].document_digest[3] ^= 1; }},
      {"start_line", [](ContextSnapshot& x) { ++x.blocks[1].citations[0].start_line; }},
      {"end_line", [](ContextSnapshot& x) { ++x.blocks[1].citations[0].end_line; }},
  };
  // Pointers to members let one loop add a row for each of the twelve counters. The list is kept
  // by hand, so a new counter needs an entry here to be tested.
  for (uint64_t SelectionStats::*counter :
       {&SelectionStats::documents, &SelectionStats::lexical_matches, &SelectionStats::candidates,
        &SelectionStats::selected_blocks, &SelectionStats::selected_sources, &SelectionStats::query_terms,
        &SelectionStats::covered_terms, &SelectionStats::rendered_tokens, &SelectionStats::available_tokens,
        &SelectionStats::unavailable_roots, &SelectionStats::limit_rejected_roots,
        &SelectionStats::budget_rejected_roots}) {
    // The pointer is captured by value because the row runs after this loop has ended.
    changes.emplace_back("a counter", [counter](ContextSnapshot& x) { ++(x.stats.*counter); });
  }
  for (const auto& [name, change] : changes) {
    ContextSnapshot altered = *s;
    change(altered);
    // The answer is kBaseMismatch even where the seal no longer fits, unlike the delta functions,
    // which report kIntegrity for a broken snapshot.
    EXPECT_EQ(ExplainSelection(*graph_, *lines_, r, altered).error(), WorkerError::kBaseMismatch) << name;
  }
  // The request is checked before anything is compared.
  ContextRequest broken = r;
  broken.max_blocks = 0;
  EXPECT_EQ(ExplainSelection(*graph_, *lines_, broken, *s).error(), WorkerError::kInvalidInput);
}

TEST_F(ExplainTest, ExplanationValue) {
  Add("a", "class Alpha\nalpha\n");
  ContextRequest r = Query("alpha");
  // The document matches by word, by declaration and as a semantic candidate, so its single step
  // lists three signals, in the order the JSON below expects.
  r.semantic_candidates = {"a"};
  auto s = Compile(r);
  ASSERT_TRUE(s);
  auto e = ExplainSelection(*graph_, *lines_, r, *s);
  ASSERT_TRUE(e);
  EXPECT_EQ(ExplanationToValue(*e).ToJson(),
            R"({"checked_graph_revision":)" + std::to_string(graph_->revision()) + R"(,"request_id":")" +
                e->request_id + R"(","schema":"morix.context-selection-explanation.v1","snapshot_id":")" + s->id +
                R"(","steps":[{"added_ids":["a"],"root_id":"a","signals":["lexical_match",)"
                R"("declaration_match","semantic_candidate"]}],"tokenizer":")" + std::string(kTokenizerId) +
                R"("})");
}

TEST_F(ExplainTest, ExplainNeedsTheSameGraphRevision) {
  Add("a", "alpha\n");
  Add("z", "unrelated\n");
  ContextRequest r = Query("alpha");
  auto s = Compile(r);
  ASSERT_TRUE(s);
  auto e = ExplainSelection(*graph_, *lines_, r, *s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->snapshot_id, s->id);
  EXPECT_EQ(e->checked_graph_revision, s->graph_revision);
  // A change the selection never sees still moves the revision.
  Add("z", "still unrelated\n");
  // z doesn't match the query and a is unchanged, so the same block would be chosen; the moved
  // revision alone is enough to refuse.
  EXPECT_EQ(ExplainSelection(*graph_, *lines_, r, *s).error(), WorkerError::kBaseMismatch);
  auto again = Compile(r);
  ASSERT_TRUE(again);
  // SnapshotsEqual holds although the revisions differ, while the ids do not match. Equal content
  // is therefore no sign that an old snapshot can still be explained.
  EXPECT_TRUE(SnapshotsEqual(*again, *s));
  EXPECT_NE(again->id, s->id);
}

}  // namespace
}  // namespace morix
