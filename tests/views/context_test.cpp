// View contexts: the scope and context digests recomputed from payloads
// written out here, the restricted request, what moves the scope and what
// revalidation answers after each kind of change.
#include "views/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "select/compile.h"
#include "select/explain.h"
#include "select/request.h"
#include "select/snapshot.h"
#include "views/view_fixture.h"

namespace morix {
namespace {

// The end of a digested request object, closing brace included, with these fields at their default
// values. A change to one of those defaults moves the context id, and the hand-written payload
// then stops matching.
const std::string kDefaultRequestTail =
    "\"max_candidates\":256,\"max_blocks\":16,\"graph_depth\":2,\"evidence_per_term\":1,\"excerpt_mode\":\"full\"}";

// Sets the query alone, so `allowed` stays absent and the policy revision stays at its default,
// both of which the recomputed payloads spell out.
ContextRequest Query(const std::string& q) {
  ContextRequest r;
  r.query = q;
  return r;
}

// Visible to view v: a (s1) and b (s2). Invisible: x (s3). Links: a is
// related to x, x requires b (held only under x), a contradicts b.
class ViewContextTest : public ViewFixture {
 public:
  // Also called directly by the table test that needs a fresh graph for each case, so it has to
  // build the whole state by itself. The view is defined here before any other, which gives it
  // generation 1; the expected payloads depend on that, and later definitions in a test count on
  // from it, whatever their id.
  void SetUp() override {
    ViewFixture::SetUp();
    Add("a", "s1", "alpha one\n");
    Add("b", "s2", "alpha two\n");
    Add("x", "s3", "alpha three\n");
    Link("a", "x", EdgeKind::kRelated);
    Link("x", "b", EdgeKind::kRequires);
    Link("a", "b", EdgeKind::kContradicts);
    handle_ = Define("v", {"s1", "s2"}, {"s1"});
  }

  // Goes through `handle_`, so it follows the view defined in SetUp even when a test has since
  // defined others. Without an authority the scope id is the plain scope digest.
  Result<ContextView> Compile(const ContextRequest& request, std::optional<std::string_view> authority = {},
                              StepCollector* steps = nullptr) {
    return CompileView(views_, *graph_, handle_, request, *lines_, authority, steps);
  }
  Status Revalidate(const ContextView& context, std::optional<std::string_view> authority = {},
                    StepCollector* steps = nullptr) {
    return RevalidateViewContext(views_, *graph_, handle_, context, *lines_, authority, steps);
  }
  // Recomputes the plain scope digest from the graph as it is now, for comparison with the one a
  // context recorded. The handle must still resolve, because the lookup result is dereferenced
  // after a check that does not stop the test.
  std::string Scope() {
    auto view = views_.LookupView(handle_);
    EXPECT_TRUE(view);
    return *ContextViewScopeDigest(*graph_, **view, CollectViewDocuments(*graph_, (*view)->spec));
  }

  // Holds only for the graph and view as SetUp leaves them. After the handle and the spec come the
  // visible documents with their digests, then the links listed under each. a names x although x
  // is invisible, and the contradicts link shows under both a and b, since it is listed from
  // either end. The requires link from x to b is absent because x is not in the view.
  std::string ExpectedScope() const {
    return *TaggedDigest(
        "morix.context-view-scope.v1",
        "[\"d\",{\"id\":\"v\",\"generation\":1},"
        "{\"id\":\"v\",\"allowed_sources\":[\"s1\",\"s2\"],\"writable_sources\":[\"s1\"],\"policy_revision\":\"p1\"},"
        "[[\"a\",\"" + DocDigest("a", "s1", "alpha one\n") + "\"],[\"b\",\"" + DocDigest("b", "s2", "alpha two\n") +
            "\"]],"
            "[[\"a\",[[\"contradicts\",\"b\"],[\"related\",\"x\"]]],[\"b\",[[\"contradicts\",\"a\"]]]]]");
  }

  // Reassigned by SetUp only. Defining "v" again in a test leaves this handle on the older
  // generation.
  ContextViewHandle handle_;
};

TEST_F(ViewContextTest, VisibleDocumentsInIdOrder) {
  // Five sources whose ids interleave; s5 has no document, s3's sit between
  // the others'.
  Add("c", "s1", "gamma\n");
  Add("e", "s2", "epsilon\n");
  Add("aa", "s4", "double a\n");
  Add("zz", "s4", "double z\n");
  Add("b0", "s6", "b zero\n");
  // The spec is used directly and never defined as a view, since collecting documents needs only
  // the allowed sources.
  ContextViewSpec spec{"w", {"s1", "s2", "s3", "s4", "s5", "s6"}, {}, "p"};
  EXPECT_EQ(CollectViewDocuments(*graph_, spec),
            (std::vector<std::string_view>{"a", "aa", "b", "b0", "c", "e", "x", "zz"}));
  // Checks that the order is by id across sources and not source by source: s4 holds aa and zz, s6
  // holds b0, and simple concatenation would give aa, zz, b0.
  spec.allowed_sources = {"s4", "s6"};
  EXPECT_EQ(CollectViewDocuments(*graph_, spec), (std::vector<std::string_view>{"aa", "b0", "zz"}));
  spec.allowed_sources = {"s5"};
  EXPECT_TRUE(CollectViewDocuments(*graph_, spec).empty());
}

TEST_F(ViewContextTest, ScopeDigestAndContextIdFromTheirPayloads) {
  ContextRequest request = Query("alpha");
  auto context = Compile(request);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->scope_id, ExpectedScope());
  EXPECT_EQ(context->view, handle_);
  EXPECT_EQ(context->request, request);  // the caller's, still without `allowed`
  EXPECT_FALSE(context->request.allowed);
  // The snapshot carries the scope id where the caller's own policy revision would otherwise
  // stand, which ties the selection to the view it was made under.
  EXPECT_EQ(context->snapshot.policy_revision, context->scope_id);
  // The id covers the handle, the request, the scope id and the snapshot id. The request goes in
  // as the caller gave it, with `allowed` null and its own policy revision, not in the restricted
  // form that was compiled.
  const std::string payload = "[{\"id\":\"v\",\"generation\":1},"
                              "{\"query\":\"alpha\",\"max_tokens\":4096,\"reserve_tokens\":0,\"required\":[],"
                              "\"allowed\":null,\"semantic_candidates\":[],\"policy_revision\":\"local-owner.v1\"," +
                              kDefaultRequestTail + ",\"" + context->scope_id + "\",\"" + context->snapshot.id + "\"]";
  EXPECT_EQ(context->id, *TaggedDigest("morix.context-view.v1", payload));

  // The snapshot is exactly the compilation of the request restricted by
  // hand, and cites nothing outside the view.
  ContextRequest restricted = request;
  restricted.allowed = TextSet{"a", "b"};
  restricted.policy_revision = context->scope_id;
  auto direct = CompileContext(*graph_, restricted, *lines_, nullptr);
  ASSERT_TRUE(direct);
  EXPECT_EQ(context->snapshot, *direct);
  for (const EvidenceBlock& block : context->snapshot.blocks) {
    for (const Citation& c : block.citations) EXPECT_NE(c.node_id, "x");
  }
  // Keeps the citation loop above from passing merely because there was nothing to look at.
  EXPECT_FALSE(context->snapshot.blocks.empty());

  // Compiling again on the same graph gives the same context.
  auto again = Compile(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *context);
  EXPECT_TRUE(Revalidate(*context));
}

// An authority is folded in by digesting the pair of plain scope and authority; with none given,
// the plain scope is used unchanged.
TEST_F(ViewContextTest, AuthorityBoundScopeId) {
  const std::string authority(64, 'e');
  const std::string bound =
      *TaggedDigest("morix.context-view-authority.v1", "[\"" + ExpectedScope() + "\",\"" + authority + "\"]");
  EXPECT_EQ(*ViewScopeId(ExpectedScope(), authority), bound);
  EXPECT_EQ(*ViewScopeId(ExpectedScope(), std::nullopt), ExpectedScope());

  auto plain = Compile(Query("alpha"));
  auto broker = Compile(Query("alpha"), authority);
  ASSERT_TRUE(plain && broker);
  EXPECT_EQ(broker->scope_id, bound);
  EXPECT_EQ(broker->snapshot.policy_revision, bound);
  EXPECT_NE(broker->id, plain->id);
  // The authority changes the identity of the context, not the evidence selected: the ids differ
  // while the blocks are equal.
  EXPECT_EQ(broker->snapshot.blocks, plain->snapshot.blocks);

  EXPECT_TRUE(Revalidate(*broker, authority));
  // Two wrong answers for a context bound to an authority: none at all, and a different digest.
  // Both give a scope id other than the recorded one, so the result is a base mismatch and not an
  // integrity error.
  for (std::optional<std::string_view> other : {std::optional<std::string_view>(), std::optional<std::string_view>(std::string_view(bound))}) {
    Status s = Revalidate(*broker, other);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), WorkerError::kBaseMismatch);
  }
  // The reverse direction: a context compiled without an authority does not pass when one is
  // supplied.
  Status s = Revalidate(*plain, authority);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), WorkerError::kBaseMismatch);
}

TEST_F(ViewContextTest, RestrictedRequest) {
  const std::vector<std::string_view> visible = {"a", "b", "c"};
  struct Case {
    const char* name;
    std::optional<TextSet> allowed;
    TextSet restricted;
  };
  // An absent set becomes the whole visible set, and a given set is intersected with it: of 0, b,
  // x and zz only b is among a, b and c. An empty result stays a present but empty set, because an
  // absent one would mean no restriction.
  const std::vector<Case> cases = {
      {"no allowed set", std::nullopt, {"a", "b", "c"}},
      {"a subset", TextSet{"a", "c"}, {"a", "c"}},
      {"ids outside the view dropped", TextSet{"0", "b", "x", "zz"}, {"b"}},
      {"disjoint", TextSet{"x", "y"}, {}},
      {"empty", TextSet{}, {}},
  };
  for (const Case& c : cases) {
    ContextRequest request = Query("q");
    request.max_tokens = 77;
    // x lies outside the visible ids and so does y below, yet both must come through untouched:
    // restriction narrows `allowed` and leaves an unavailable requirement for compilation to
    // report.
    request.required = {"x"};
    request.semantic_candidates = {"y", "a"};
    request.allowed = c.allowed;
    ContextRequest r = RestrictRequestToView(request, "scope", visible);
    ASSERT_TRUE(r.allowed) << c.name;
    EXPECT_EQ(*r.allowed, c.restricted) << c.name;
    EXPECT_EQ(r.policy_revision, "scope") << c.name;
    // Puts back the two fields that restriction may set, so the whole-request comparison covers
    // all the others.
    r.allowed = c.allowed;
    r.policy_revision = request.policy_revision;
    EXPECT_EQ(r, request) << c.name << ": nothing else changes";
  }
}

TEST_F(ViewContextTest, EmptyView) {
  ContextViewHandle empty = Define("empty", {"nothing-here"});
  auto view = views_.LookupView(empty);
  ASSERT_TRUE(view);
  EXPECT_TRUE(CollectViewDocuments(*graph_, (*view)->spec).empty());
  // A view without documents still has a scope: both lists are written as empty arrays. The
  // generation is 2 because SetUp has already defined a view.
  const std::string scope = *TaggedDigest(
      "morix.context-view-scope.v1",
      "[\"d\",{\"id\":\"empty\",\"generation\":2},{\"id\":\"empty\",\"allowed_sources\":[\"nothing-here\"],"
      "\"writable_sources\":[],\"policy_revision\":\"p1\"},[],[]]");
  EXPECT_EQ(*ContextViewScopeDigest(*graph_, **view, {}), scope);
  ContextRequest restricted = Query("alpha");
  restricted.allowed = TextSet{};
  restricted.policy_revision = scope;
  auto direct = CompileContext(*graph_, restricted, *lines_, nullptr);
  auto context = CompileView(views_, *graph_, empty, Query("alpha"), *lines_);
  // Does not fix whether compiling over an empty allowed set succeeds, only that the view path and
  // the hand-restricted request agree on it.
  ASSERT_EQ(context.ok(), direct.ok());
  if (direct) {
    EXPECT_EQ(context->snapshot, *direct);
    EXPECT_TRUE(context->snapshot.blocks.empty());
  }
}

TEST_F(ViewContextTest, RequiredDocumentOutsideTheView) {
  ContextRequest request = Query("alpha");
  // x exists in the graph, but a required document the view cannot see is reported as unavailable
  // and not silently dropped.
  request.required = {"x"};
  auto outside = Compile(request);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), WorkerError::kRequiredUnavailable);
  // a's closure (a contradicts b) lies inside the view, until b requires x.
  request.required = {"a"};
  EXPECT_TRUE(Compile(request));
  // The same request that just compiled now fails: requiring a brings in b through the contradicts
  // link, and b now brings in x, which is outside the view.
  Link("b", "x", EdgeKind::kRequires);
  auto closure = Compile(request);
  ASSERT_FALSE(closure);
  EXPECT_EQ(closure.error(), WorkerError::kRequiredUnavailable);
}

TEST_F(ViewContextTest, StaleAndRevokedHandles) {
  auto context = Compile(Query("alpha"));
  ASSERT_TRUE(context);
  ContextViewHandle old = handle_;
  // Defining the id again with the same spec still issues a new handle and retires the old one.
  ContextViewHandle fresh = Define("v", {"s1", "s2"}, {"s1"});

  auto compiled = CompileView(views_, *graph_, old, Query("alpha"), *lines_);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error(), WorkerError::kRequiredUnavailable);
  Status with_old = RevalidateViewContext(views_, *graph_, old, *context, *lines_);
  ASSERT_FALSE(with_old);
  EXPECT_EQ(with_old.error(), WorkerError::kRequiredUnavailable);
  // The fresh handle resolves, but the context records the old one, so this is a mismatch and not
  // an unavailable view.
  Status with_new = RevalidateViewContext(views_, *graph_, fresh, *context, *lines_);
  ASSERT_FALSE(with_new);
  EXPECT_EQ(with_new.error(), WorkerError::kBaseMismatch);

  ASSERT_TRUE(views_.RevokeView("v"));
  // The handle and context that gave a base mismatch a moment ago now give unavailable, so the
  // view lookup is decided before the context is compared.
  Status revoked = RevalidateViewContext(views_, *graph_, fresh, *context, *lines_);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), WorkerError::kRequiredUnavailable);
}

TEST_F(ViewContextTest, TamperedContexts) {
  auto compiled = Compile(Query("alpha"));
  ASSERT_TRUE(compiled);
  const ContextView good = *compiled;
  // Makes an altered context consistent with its own id again, so that a case gets past the id
  // check and reaches the comparison behind it.
  auto with_id = [](ContextView c) {
    c.id = *ContextViewDigest(c.view, c.request, c.scope_id, c.snapshot.id);
    return c;
  };
  struct Case {
    const char* name;
    ContextView context;
    WorkerError error;
  };
  std::vector<Case> cases;
  {
    ContextView c = good;
    // Picks a digit that is sure to differ from the present one, whatever the digest starts with.
    c.scope_id[0] = c.scope_id[0] == '0' ? '1' : '0';
    cases.push_back({"scope id changed", c, WorkerError::kIntegrity});
    cases.push_back({"scope id changed, id recomputed", with_id(c), WorkerError::kBaseMismatch});
  }
  {
    ContextView c = good;
    c.request.max_tokens = 4000;
    cases.push_back({"request changed", c, WorkerError::kIntegrity});
  }
  {
    ContextView c = good;
    // This is the set the restriction would have produced anyway, so the selection would be the
    // same. The id still covers the request as given, with `allowed` null, and no longer matches.
    c.request.allowed = TextSet{"a", "b"};
    cases.push_back({"request given the visible set", c, WorkerError::kIntegrity});
  }
  {
    ContextView c = good;
    c.id[5] = c.id[5] == 'a' ? 'b' : 'a';
    cases.push_back({"id changed", c, WorkerError::kIntegrity});
  }
  {
    ContextView c = good;
    // The context id covers the snapshot's id and not its text, so recomputing the context id
    // alone would not notice this change.
    c.snapshot.blocks[0].text += " ";
    cases.push_back({"block text changed", c, WorkerError::kIntegrity});
  }
  {
    ContextView c = good;
    // The id is not recomputed and would be wrong too, so getting a base mismatch here shows that
    // the handle is compared before the id.
    c.view.generation = 9;
    cases.push_back({"compiled under another handle", c, WorkerError::kBaseMismatch});
  }
  for (const Case& c : cases) {
    Status s = Revalidate(c.context);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

TEST_F(ViewContextTest, RequestFieldsAtTheirDefaultsDigestAlike) {
  // A context read back with default fields left out reads as the same
  // request, so it digests alike.
  ContextRequest spelled = Query("alpha");
  // Both values equal the defaults, 4096 tokens and depth 2, as the payload test above spells them
  // out.
  spelled.max_tokens = 4096;
  spelled.graph_depth = 2;
  auto a = Compile(Query("alpha"));
  auto b = Compile(spelled);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
}

// One graph change per case, applied after a context was compiled: does the
// scope move, and does the old context still revalidate?
TEST_F(ViewContextTest, WhatMovesTheScope) {
  struct Case {
    const char* name;
    std::function<void(ViewContextTest&)> change;
    bool scope_moves;
  };
  // The scope covers the visible documents' digests and the links listed under them. A new
  // contradicts link from x to b therefore counts, being listed under b as well, while a supports
  // link from x to b does not.
  const std::vector<Case> cases = {
      {"an invisible document added",
       [](ViewContextTest& t) { t.Add("y", "s3", "unrelated words\n"); }, false},
      {"an invisible document's text replaced",
       [](ViewContextTest& t) { ASSERT_TRUE(t.graph_->ReplaceSource("s3", {{"x", "s3", "other words\n", 1}})); },
       false},
      {"a link between invisible documents",
       [](ViewContextTest& t) {
         t.Add("y", "s3", "unrelated words\n");
         t.Link("x", "y", EdgeKind::kRelated);
       },
       false},
      {"a link held only under an invisible document",
       [](ViewContextTest& t) { t.Link("x", "b", EdgeKind::kSupports); }, false},
      {"a visible document's text replaced",
       [](ViewContextTest& t) { t.Add("b", "s2", "alpha two, revised\n"); }, true},
      {"a visible document added", [](ViewContextTest& t) { t.Add("c", "s1", "unrelated words\n"); }, true},
      {"a visible document removed", [](ViewContextTest& t) { ASSERT_TRUE(t.graph_->Remove("b")); }, true},
      {"a link from a visible to an invisible document",
       [](ViewContextTest& t) { t.Link("b", "x", EdgeKind::kRelated); }, true},
      {"a contradicts link with one visible end",
       [](ViewContextTest& t) { t.Link("x", "b", EdgeKind::kContradicts); }, true},
      {"a link removed", [](ViewContextTest& t) { ASSERT_TRUE(t.graph_->Unlink("a", "x", EdgeKind::kRelated)); },
       true},
  };
  for (const Case& c : cases) {
    // Rebuilds the graph and the views, so that no case sees the change made by the one before it.
    SetUp();
    auto context = Compile(Query("alpha"));
    ASSERT_TRUE(context) << c.name;
    const uint64_t revision = graph_->revision();
    c.change(*this);
    // Proves that the change reached the graph. Without this, a change that did nothing would pass
    // as one that leaves the scope alone.
    ASSERT_GT(graph_->revision(), revision) << c.name;
    // Comparable directly because the context was compiled without an authority, so its scope id
    // is the plain digest.
    EXPECT_EQ(Scope() != context->scope_id, c.scope_moves) << c.name;
    Status s = Revalidate(*context);
    if (c.scope_moves) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), WorkerError::kBaseMismatch) << c.name;
    } else {
      EXPECT_TRUE(s) << c.name << ": the graph revision alone does not matter";
    }
  }
}

TEST_F(ViewContextTest, SmallAndLargeViewsJoinTheirDocumentsAlike) {
  // 16 more invisible documents: a view of one document in 19 is looked up
  // id by id (1 <= 19 / 8), a view of all of them walks the document map.
  for (int i = 0; i < 16; ++i) Add("m" + std::to_string(10 + i), "s9", "filler " + std::to_string(i) + "\n");
  auto scope_of = [&](const ContextViewHandle& h) {
    auto view = views_.LookupView(h);
    return *ContextViewScopeDigest(*graph_, **view, CollectViewDocuments(*graph_, (*view)->spec));
  };
  // Both of a's links lead outside this view and are still listed, since the links of a visible
  // document are recorded whether or not the other end is visible.
  ContextViewHandle small = Define("small", {"s1"});
  EXPECT_EQ(scope_of(small),
            *TaggedDigest("morix.context-view-scope.v1",
                          "[\"d\",{\"id\":\"small\",\"generation\":2},{\"id\":\"small\",\"allowed_sources\":[\"s1\"],"
                          "\"writable_sources\":[],\"policy_revision\":\"p1\"},[[\"a\",\"" +
                              DocDigest("a", "s1", "alpha one\n") +
                              "\"]],[[\"a\",[[\"contradicts\",\"b\"],[\"related\",\"x\"]]]]]"));

  // All 19 documents are visible, well above the limit of 19 / 8 = 2, so this takes the other path
  // from the small view.
  ContextViewHandle all = Define("all", {"s1", "s2", "s3", "s9"});
  std::string docs = "[\"a\",\"" + DocDigest("a", "s1", "alpha one\n") + "\"],[\"b\",\"" +
                     DocDigest("b", "s2", "alpha two\n") + "\"]";
  // The ids run from m10 to m25 and sort between b and x. Starting at 10 keeps them all at two
  // digits, so text order equals loop order; with m2 and m10 it would not.
  for (int i = 0; i < 16; ++i) {
    std::string id = "m" + std::to_string(10 + i);
    docs += ",[\"" + id + "\",\"" + DocDigest(id, "s9", "filler " + std::to_string(i) + "\n") + "\"]";
  }
  docs += ",[\"x\",\"" + DocDigest("x", "s3", "alpha three\n") + "\"]";
  // With x visible, its requires link to b now appears under x. The filler documents have no links
  // and are left out of the link list altogether, not given empty entries.
  EXPECT_EQ(scope_of(all),
            *TaggedDigest("morix.context-view-scope.v1",
                          "[\"d\",{\"id\":\"all\",\"generation\":3},{\"id\":\"all\",\"allowed_sources\":[\"s1\",\"s2\","
                          "\"s3\",\"s9\"],\"writable_sources\":[],\"policy_revision\":\"p1\"},[" +
                              docs +
                              "],[[\"a\",[[\"contradicts\",\"b\"],[\"related\",\"x\"]]],[\"b\",[[\"contradicts\","
                              "\"a\"]]],[\"x\",[[\"requires\",\"b\"]]]]]"));
}

TEST_F(ViewContextTest, RevalidationCollectsTheFreshCompilationsSteps) {
  ContextRequest request = Query("alpha");
  StepCollector at_compile;
  auto context = Compile(request, std::nullopt, &at_compile);
  ASSERT_TRUE(context);
  // Without this, the comparison at the end could hold between two empty collections.
  EXPECT_FALSE(at_compile.empty());
  StepCollector at_check;
  // The steps are not stored in the context, so revalidation has to compile afresh to supply them;
  // on an unchanged graph they come out the same.
  ASSERT_TRUE(Revalidate(*context, std::nullopt, &at_check));
  EXPECT_EQ(at_check, at_compile);
}

// compile_view and explain_view as one call each: the same context and
// explanation as their parts give, and the parts' errors.
TEST_F(ViewContextTest, CompileAndExplainAsOneCall) {
  ContextRequest request = Query("alpha");
  auto context = Compile(request);
  ASSERT_TRUE(context);
  auto rendered = CompileRenderedView(views_, *graph_, handle_, request, *lines_);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->context, *context);
  EXPECT_FALSE(rendered->rendered.empty());
  EXPECT_EQ(rendered->rendered, RenderEvidenceText(context->snapshot.blocks));
  EXPECT_EQ(RecordValue<kRenderedViewContextFields>(*rendered).ToJson(),
            "{\"context\":" + ContextViewToValue(*context).ToJson() + ",\"rendered\":" +
                Value::String(rendered->rendered).ToJson() + "}");

  StepCollector steps;
  // Assembles by hand what the single call should give: the steps come from revalidating, and the
  // revision is the graph's current one.
  ASSERT_TRUE(Revalidate(*context, std::nullopt, &steps));
  auto expected = BuildSelectionExplanation(context->snapshot.id, request, graph_->revision(), steps);
  ASSERT_TRUE(expected);
  auto explained = ExplainViewContext(views_, *graph_, handle_, *context, *lines_);
  ASSERT_TRUE(explained);
  EXPECT_FALSE(explained->steps.empty());
  EXPECT_EQ(RecordValue<kSelectionExplanationFields>(*explained).ToJson(),
            RecordValue<kSelectionExplanationFields>(*expected).ToJson());

  // A generation that has not been issued in this test, so the lookup fails before the request or
  // context matters.
  const ContextViewHandle stale{handle_.id, handle_.generation + 1};
  EXPECT_EQ(CompileRenderedView(views_, *graph_, stale, request, *lines_).error(), WorkerError::kRequiredUnavailable);
  EXPECT_EQ(ExplainViewContext(views_, *graph_, stale, *context, *lines_).error(), WorkerError::kRequiredUnavailable);
  ContextView tampered = *context;
  // The id is left as it was, so the integrity check fails before the scope is compared with the
  // view's.
  tampered.scope_id = std::string(64, '0');
  EXPECT_EQ(ExplainViewContext(views_, *graph_, handle_, tampered, *lines_).error(), WorkerError::kIntegrity);
  ContextRequest unsatisfiable = request;
  unsatisfiable.required = {"x"};  // outside the view
  // Compared with the error of the plain compile and not a fixed code, since the combined call
  // must pass that error on unchanged.
  EXPECT_EQ(CompileRenderedView(views_, *graph_, handle_, unsatisfiable, *lines_).error(),
            Compile(unsatisfiable).error());
}

TEST_F(ViewContextTest, ValueForm) {
  auto context = Compile(Query("alpha"));
  ASSERT_TRUE(context);
  // Keys come out in alphabetical order here, so generation precedes id in the view. The digest
  // payloads write the handle with id first, and the two forms are not interchangeable.
  EXPECT_EQ(ContextViewToValue(*context).ToJson(),
            "{\"id\":\"" + context->id + "\",\"request\":" + ContextRequestToValue(context->request).ToJson() +
                ",\"scope_id\":\"" + context->scope_id + "\",\"snapshot\":" +
                ContextSnapshotToValue(context->snapshot).ToJson() + ",\"view\":{\"generation\":1,\"id\":\"v\"}}");
  // An absent allowed set is written as an explicit null, which keeps it distinct from an empty
  // set that permits nothing.
  EXPECT_NE(ContextRequestToValue(context->request).ToJson().find("\"allowed\":null"), std::string::npos);
}

}  // namespace
}  // namespace morix
