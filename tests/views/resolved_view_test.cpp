// A view compiles with its kept resolved set in place of a list of its ids:
// the simple path (RestrictRequestToView's listed request compiled as it
// stands) is the reference, over random graphs, views and requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "select/compile.h"
#include "select/snapshot.h"
#include "views/context.h"
#include "views/view_fixture.h"

namespace morix {
namespace {

class ResolvedViewTest : public ViewFixture {};

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "omitted", "kappa", "sigma"};

// Graphs with removed documents (free slots), links of every kind, links
// whose ends are no longer documents, and documents of several lines.
TEST_F(ResolvedViewTest, MatchesTheListedRequest) {
  std::mt19937 rng(20261227);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto id_of = [](size_t i) { return "d" + std::to_string(i); };
  const std::vector<std::string> sources = {"s0", "s1", "s2", "s3", "s4"};
  int compiled = 0, with_blocks = 0, refused = 0;
  for (int round = 0; round < 120; ++round) {
    SetUp();
    const size_t n = 8 + pick(30);
    for (size_t i = 0; i < n; ++i) {
      std::string text;
      for (size_t line = 1 + pick(6); line > 0; --line) {
        for (size_t w = 1 + pick(4); w > 0; --w) text += kWords[pick(kWords.size())] + " ";
        text += "\n";
      }
      Add(id_of(i), sources[pick(sources.size())], text);
    }
    for (size_t k = pick(3 * n); k > 0; --k) {
      (void)graph_->Link(id_of(pick(n)), id_of(pick(n)), static_cast<EdgeKind>(pick(4)));
    }
    for (size_t k = pick(4); k > 0; --k) (void)graph_->Remove(id_of(pick(n)));
    if (pick(2) == 0) Add(id_of(n + 1), sources[0], "alpha late\n");  // may reuse a free slot

    TextSet allowed_sources;
    for (const std::string& s : sources) {
      if (pick(3) != 0) allowed_sources.push_back(s);
    }
    ContextViewHandle handle = Define("v", allowed_sources);

    ContextRequest request;
    for (size_t w = 1 + pick(3); w > 0; --w) request.query += kWords[pick(kWords.size())] + " ";
    request.max_tokens = 20 + pick(400);
    request.max_blocks = 1 + pick(8);
    request.graph_depth = pick(4);
    request.excerpt_mode = pick(2) == 0 ? ExcerptMode::kFull : ExcerptMode::kQueryWindows;
    request.evidence_per_term = 1 + pick(3);
    if (pick(4) == 0) request.required = {id_of(pick(n + 2))};
    for (size_t k = pick(3); k > 0; --k) {
      std::string id = id_of(pick(n + 2));
      if (std::find(request.semantic_candidates.begin(), request.semantic_candidates.end(), id) ==
          request.semantic_candidates.end()) {
        request.semantic_candidates.push_back(id);
      }
    }
    if (pick(3) == 0) {
      TextSet own;  // may name removed, invisible and unknown ids
      for (size_t i = 0; i < n + 3; ++i) {
        if (pick(2) == 0) own.push_back(id_of(i));
      }
      std::sort(own.begin(), own.end());
      request.allowed = own;
    }
    const std::string authority = pick(2) == 0 ? "" : std::string(64, 'a');
    std::optional<std::string_view> bound;
    if (!authority.empty()) bound = authority;

    StepCollector steps;
    auto context = CompileView(views_, *graph_, handle, request, *lines_, bound, &steps);
    auto rendered = CompileRenderedView(views_, *graph_, handle, request, *lines_, bound);

    auto view = views_.LookupView(handle);
    ASSERT_TRUE(view);
    const std::vector<std::string_view> visible = CollectViewDocuments(*graph_, (*view)->spec);
    auto scope = ContextViewScopeDigest(*graph_, **view, visible);
    ASSERT_TRUE(scope);
    auto scope_id = ViewScopeId(*scope, bound);
    ASSERT_TRUE(scope_id);
    StepCollector listed_steps;
    auto listed = CompileContext(*graph_, RestrictRequestToView(request, *scope_id, visible), *lines_, &listed_steps);

    ASSERT_EQ(context.ok(), listed.ok()) << round;
    ASSERT_EQ(rendered.ok(), listed.ok()) << round;
    if (!listed) {
      EXPECT_EQ(context.error(), listed.error()) << round;
      EXPECT_EQ(rendered.error(), listed.error()) << round;
      ++refused;
      continue;
    }
    ++compiled;
    with_blocks += listed->blocks.empty() ? 0 : 1;
    EXPECT_EQ(context->snapshot, *listed) << round;
    EXPECT_EQ(steps, listed_steps) << round;
    EXPECT_EQ(context->scope_id, *scope_id) << round;
    EXPECT_EQ(context->request, request) << round << ": the caller's request is kept";
    EXPECT_EQ(rendered->context.id, context->id) << round;
    EXPECT_EQ(rendered->rendered, RenderEvidenceText(listed->blocks)) << round;
  }
  // The comparison must have covered both outcomes and real selections.
  EXPECT_GT(with_blocks, 40);
  EXPECT_GT(refused, 0);
  EXPECT_GT(compiled, with_blocks / 2);
}

// The kept set holds exactly the visible documents, also after documents
// left slots free and others took them.
TEST_F(ResolvedViewTest, KeptSetIsTheVisibleDocuments) {
  for (int i = 0; i < 6; ++i) Add("d" + std::to_string(i), i % 2 == 0 ? "s1" : "s2", "alpha\n");
  ContextViewHandle handle = Define("v", {"s1"});
  ASSERT_TRUE(*graph_->Remove("d2"));
  Add("e", "s2", "beta\n");   // takes d2's slot, invisible
  Add("f", "s1", "gamma\n");  // a new slot, visible
  auto view = views_.LookupView(handle);
  ASSERT_TRUE(view);
  auto scope = ViewScopeOf(*graph_, **view);
  ASSERT_TRUE(scope);
  const ResolvedAllowed& kept = (*scope)->allowed;
  ASSERT_EQ(kept.slots.size(), graph_->slot_count());
  std::vector<std::string> in;
  for (size_t slot = 0; slot < kept.slots.size(); ++slot) {
    if (kept.slots[slot] == 0) continue;
    const DocumentNode* node = graph_->NodeAt(slot);
    ASSERT_NE(node, nullptr) << slot;
    in.emplace_back(node->id());
  }
  std::sort(in.begin(), in.end());
  EXPECT_EQ(in, (std::vector<std::string>{"d0", "d4", "f"}));
  EXPECT_EQ(kept.count, 3u);
}

// A set made for another graph state (of another slot count) is refused
// before anything is compiled.
TEST_F(ResolvedViewTest, SetOfAnotherSlotCountIsRefused) {
  Add("a", "s1", "alpha\n");
  ContextRequest request;
  request.query = "alpha";
  ResolvedAllowed none;
  auto sealed = CompileSealedContext(*graph_, request, none, *lines_, nullptr);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), WorkerError::kIntegrity);
  ResolvedAllowed all = ResolveViewDocuments(*graph_, {"a"});
  auto ok = CompileSealedContext(*graph_, request, all, *lines_, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->snapshot.blocks.size(), 1u);
}

}  // namespace
}  // namespace morix
