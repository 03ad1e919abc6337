// The view's kept scope (visible ids, their resolved set and scope digest)
// against the same values made afresh: after each kind of change to what the
// scope depends on, and over random graph edits.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "views/context.h"
#include "views/view_fixture.h"

namespace morix {
namespace {

class ScopeCacheTest : public ViewFixture {
 public:
  void SetUp() override {
    ViewFixture::SetUp();
    Add("a", "s1", "alpha one\n");
    Add("b", "s2", "alpha two\n");
    Add("x", "s3", "alpha three\n");
    Link("a", "x", EdgeKind::kRelated);
    handle_ = Define("v", {"s1", "s2"});
  }

  const RegisteredView& View() {
    auto view = views_.LookupView(handle_);
    EXPECT_TRUE(view);
    return **view;
  }
  // The kept scope, which must equal the one made afresh; its digest.
  std::string KeptScope() {
    const RegisteredView& view = View();
    auto kept = ViewScopeOf(*graph_, view);
    EXPECT_TRUE(kept);
    if (!kept) return "";
    const std::vector<std::string_view> fresh = CollectViewDocuments(*graph_, view.spec);
    EXPECT_EQ((*kept)->visible, fresh);
    const ResolvedAllowed resolved = ResolveViewDocuments(*graph_, fresh);
    EXPECT_EQ((*kept)->allowed.slots, resolved.slots);
    EXPECT_EQ((*kept)->allowed.count, resolved.count);
    auto digest = ContextViewScopeDigest(*graph_, view, fresh);
    EXPECT_TRUE(digest);
    EXPECT_EQ((*kept)->digest, digest ? *digest : "");
    return (*kept)->digest;
  }

  ContextViewHandle handle_;
};

// Each input of the scope changed once after the scope was kept: the kept
// scope must follow (equal to the fresh one) and move exactly when the
// scope's contents do.
TEST_F(ScopeCacheTest, FollowsEachInput) {
  struct Case {
    const char* name;
    std::function<void(ScopeCacheTest&)> change;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"visible text replaced", [](ScopeCacheTest& t) { t.Add("b", "s2", "alpha two, revised\n"); }, true},
      {"visible document added", [](ScopeCacheTest& t) { t.Add("c", "s1", "gamma\n"); }, true},
      {"visible document removed", [](ScopeCacheTest& t) { ASSERT_TRUE(*t.graph_->Remove("b")); }, true},
      {"source replaced",
       [](ScopeCacheTest& t) { ASSERT_TRUE(t.graph_->ReplaceSource("s2", {{"b2", "s2", "beta\n", 1}})); }, true},
      {"link added", [](ScopeCacheTest& t) { t.Link("b", "a", EdgeKind::kSupports); }, true},
      {"link removed", [](ScopeCacheTest& t) { ASSERT_TRUE(*t.graph_->Unlink("a", "x", EdgeKind::kRelated)); },
       true},
      {"links restored, revision unchanged",
       [](ScopeCacheTest& t) {
         EdgeIndex edges;
         edges["a"].insert(Edge{EdgeKind::kSupports, "b"});
         ASSERT_TRUE(t.graph_->RestoreEdges(std::move(edges)));
       },
       true},
      {"view redefined alike (new generation)",
       [](ScopeCacheTest& t) { t.handle_ = t.Define("v", {"s1", "s2"}); }, true},
      {"view redefined with another source",
       [](ScopeCacheTest& t) { t.handle_ = t.Define("v", {"s1", "s2", "s3"}); }, true},
      {"graph replaced by one of the same name and revision",
       [](ScopeCacheTest& t) {
         const uint64_t revision = t.graph_->revision();
         t.ResetGraph();
         t.Add("a", "s1", "other\n");
         t.graph_->SetRevision(revision);
       },
       true},
      {"graph moved into another", [](ScopeCacheTest& t) {
         auto moved = std::make_unique<ContextGraph>(std::move(*t.graph_));
         t.graph_ = std::move(moved);
       },
       false},
      {"revision set", [](ScopeCacheTest& t) { t.graph_->SetRevision(t.graph_->revision() + 5); }, false},
      {"invisible document added", [](ScopeCacheTest& t) { t.Add("y", "s3", "zeta\n"); }, false},
      {"refused upsert", [](ScopeCacheTest& t) { ASSERT_FALSE(t.graph_->Upsert({"", "s1", "bad\n", 1})); }, false},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string before = KeptScope();
    ASSERT_EQ(KeptScope(), before) << c.name << ": kept twice alike";
    c.change(*this);
    EXPECT_EQ(KeptScope() != before, c.moves) << c.name;
  }
}

// A moved-from graph is empty; a scope kept for the contents it had must
// not be served for it.
TEST_F(ScopeCacheTest, MovedFromGraphIsNotTheMovedContents) {
  const std::string before = KeptScope();
  ContextGraph moved = std::move(*graph_);
  EXPECT_NE(KeptScope(), before);
  EXPECT_TRUE(View().scope.visible.empty());
  graph_ = std::make_unique<ContextGraph>(std::move(moved));
  EXPECT_EQ(KeptScope(), before);
}

// Random edits over four sources, two of them visible, with compilations
// between them: every kept scope equals the fresh one, and every compiled
// context carries the fresh scope id.
TEST_F(ScopeCacheTest, HoldsOverRandomEdits) {
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> sources = {"s1", "s2", "s3", "s4"};
  ContextViewHandle wide = Define("w", {"s1", "s3", "s4"});
  auto id_of = [](int i) { return "d" + std::to_string(i); };
  ContextRequest request;
  request.query = "alpha";
  for (int step = 0; step < 400; ++step) {
    const int kind = pick(6);
    const std::string id = id_of(pick(24));
    const std::string source = sources[static_cast<size_t>(pick(4))];
    if (kind == 0 || kind == 1) {
      // The id keeps its first source: a document never changes source here.
      const DocumentNode* stored = graph_->Find(id);
      const std::string s = stored ? std::string(stored->document().source) : source;
      (void)graph_->Upsert({id, s, "alpha " + std::to_string(pick(5)) + "\n", 1});
    } else if (kind == 2) {
      (void)graph_->Remove(id);
    } else if (kind == 3) {
      (void)graph_->Link(id, id_of(pick(24)), static_cast<EdgeKind>(pick(4)));
    } else if (kind == 4) {
      const auto& links = graph_->LinksFrom(id);
      if (!links.empty()) {
        const Edge link = *links.begin();  // a copy: the entry goes with the unlink
        (void)graph_->Unlink(id, link.target, link.kind);
      }
    } else if (pick(8) == 0) {
      std::vector<Document> docs;
      for (const std::string_view held : graph_->SourceDocuments(source)) {
        if (pick(2) == 0) docs.push_back({std::string(held), source, "beta\n", 1});
      }
      (void)graph_->ReplaceSource(source, std::move(docs));
    }
    ASSERT_FALSE(KeptScope().empty()) << step;
    for (const ContextViewHandle& h : {handle_, wide}) {
      auto context = CompileView(views_, *graph_, h, request, *lines_);
      ASSERT_TRUE(context) << step;
      auto view = views_.LookupView(h);
      ASSERT_TRUE(view);
      EXPECT_EQ(context->scope_id,
                *ContextViewScopeDigest(*graph_, **view, CollectViewDocuments(*graph_, (*view)->spec)))
          << step;
    }
  }
}

}  // namespace
}  // namespace morix
