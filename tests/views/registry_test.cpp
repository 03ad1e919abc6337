// The view registry: generations, capacity, definition rules, revocation, the
// handle forms and source replacement through a view.
#include "views/registry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "views/view_fixture.h"

namespace morix {
namespace {

using RegistryTest = ViewFixture;

// Exercises a view registry through definition, lookup and revocation, then replaces a source's
// documents in a graph through a view handle. Tests that inspect a refusal pass a spec from this
// helper straight to DefineView, while the fixture's Define expects success and hands back the
// bare handle. One counter serves all ids, so the literal generations below depend on the order of
// definitions within a test. The fixture's SetUp renews the graph and registry for each test;
// tests that need their own counter start build a local registry.
ContextViewSpec Spec(const std::string& id, TextSet allowed = {"s1"}, TextSet writable = {},
                     const std::string& policy = "p1") {
  return ContextViewSpec{id, std::move(allowed), std::move(writable), policy};
}

TEST_F(RegistryTest, GenerationsInterleaveAcrossIds) {
  ContextViewHandle a1 = Define("A", {"s1"});
  ContextViewHandle b = Define("B", {"s1"});
  ContextViewHandle a3 = Define("A", {"s1"});
  EXPECT_EQ(a1, (ContextViewHandle{"A", 1}));
  EXPECT_EQ(b, (ContextViewHandle{"B", 2}));
  EXPECT_EQ(a3, (ContextViewHandle{"A", 3}));
  // Only the latest generation of an id resolves: A moved from 1 to 3, so the handle with 1 is
  // refused although A is still registered.
  auto stale = views_.LookupView(a1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), WorkerError::kRequiredUnavailable);
  ASSERT_TRUE(views_.LookupView(a3));
  EXPECT_EQ((*views_.LookupView(a3))->handle, a3);
  // The helper's defaults must stay equal to those of the fixture's Define (no writable sources,
  // policy "p1"), or this comparison fails.
  EXPECT_EQ((*views_.LookupView(a3))->spec, Spec("A"));
  EXPECT_TRUE(views_.LookupView(b));
  // Generation 2 is live but belongs to B, so a lookup has to match the id and the generation
  // together.
  EXPECT_FALSE(views_.LookupView(ContextViewHandle{"C", 2}));
  EXPECT_FALSE(views_.LookupView(ContextViewHandle{"a", 3}));  // ids match by exact bytes
}

// An equal spec is not treated as a no-op: the entry is replaced in place, so the size stays 1
// while the generation rises.
TEST_F(RegistryTest, RedefiningTheSameSpecStalesTheOldHandle) {
  ContextViewHandle first = Define("v", {"s1", "s2"}, {"s1"});
  ContextViewHandle second = Define("v", {"s1", "s2"}, {"s1"});
  EXPECT_GT(second.generation, first.generation);
  EXPECT_FALSE(views_.LookupView(first));
  EXPECT_TRUE(views_.LookupView(second));
  EXPECT_EQ(views_.size(), 1u);
}

TEST_F(RegistryTest, HoldsAtMost128Views) {
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(views_.DefineView(Spec("view" + std::to_string(i))));
  auto over = views_.DefineView(Spec("one-more"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(views_.size(), 128u);
  // The refused definition used up no generation: the counter still shows the 128 successful ones.
  EXPECT_EQ(views_.last_generation(), 128u);
  // Redefining a registered id needs no room.
  auto again = views_.DefineView(Spec("view7", {"s2"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 129u);
  // Revoking frees one place and leaves the counter alone, so the next definition gets 130,
  // directly after the 129 of the redefinition.
  EXPECT_TRUE(views_.RevokeView("view0"));
  auto fresh = views_.DefineView(Spec("one-more"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->generation, 130u);
  EXPECT_EQ(views_.size(), 128u);
}

TEST_F(RegistryTest, SpecRules) {
  TextSet sources256, sources257;
  for (int i = 0; i < 257; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so the names are pushed in byte order
    // without repeats, from source1000 to source1256.
    std::string s = "source" + std::to_string(1000 + i);
    if (i < 256) sources256.push_back(s);
    sources257.push_back(s);
  }
  struct Case {
    const char* name;
    ContextViewSpec spec;
    bool ok;
  };
  // Rows mostly come in pairs on either side of a limit. Ids take the bytes '!' to '~' only, so a
  // space and 0x7f fail. Sources may hold UTF-8 such as U+00E9 but no control characters,
  // including U+0085. The policy revision is bound by length alone, 1 to 256 bytes.
  const std::vector<Case> cases = {
      {"id of 128 printable bytes", Spec(std::string(127, '!') + "~"), true},
      {"id of 129 bytes", Spec(std::string(129, 'v')), false},
      {"empty id", Spec(""), false},
      {"id with a space", Spec("a b"), false},
      {"id with 0x7f", Spec("a\x7f"), false},
      {"no allowed sources", Spec("v", {}), true},
      {"256 allowed sources", Spec("v", sources256), true},
      {"257 allowed sources", Spec("v", sources257), false},
      {"writable subset", Spec("v", {"s1", "s2"}, {"s2"}), true},
      {"writable not allowed", Spec("v", {"s1"}, {"s2"}), false},
      {"writable without allowed", Spec("v", {}, {"s1"}), false},
      {"source of 2048 bytes", Spec("v", {std::string(2048, 's')}), true},
      {"source of 2049 bytes", Spec("v", {std::string(2049, 's')}), false},
      {"empty source", Spec("v", {""}), false},
      {"source with U+00E9", Spec("v", {"caf\xc3\xa9"}), true},
      {"source with U+0085", Spec("v", {"a\xc2\x85"}), false},
      {"source with a tab", Spec("v", {"a\tb"}), false},
      {"source with 0x7f", Spec("v", {"a\x7f"}), false},
      {"policy revision of 256 bytes", Spec("v", {"s1"}, {}, std::string(256, 'p')), true},
      {"policy revision of 257 bytes", Spec("v", {"s1"}, {}, std::string(257, 'p')), false},
      {"empty policy revision", Spec("v", {"s1"}, {}, ""), false},
      {"policy revision with control characters", Spec("v", {"s1"}, {}, "\t\x01"), true},
  };
  for (const Case& c : cases) {
    // A new registry for each row lets an accepted spec be checked against generation 1 and a
    // refused one against an untouched size and counter.
    ViewRegistry registry;
    auto h = registry.DefineView(c.spec);
    EXPECT_EQ(h.ok(), c.ok) << c.name;
    if (!h.ok()) {
      EXPECT_EQ(h.error(), WorkerError::kInvalidInput) << c.name;
      EXPECT_EQ(registry.size(), 0u) << c.name;
      EXPECT_EQ(registry.last_generation(), 0u) << c.name;
    } else {
      EXPECT_EQ(*h, (ContextViewHandle{c.spec.id, 1})) << c.name;
    }
  }
}

TEST_F(RegistryTest, GenerationCounterEnd) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The argument is the last generation counted as given, so the first definition receives kMax
  // itself.
  ViewRegistry registry(kMax - 1);
  auto last = registry.DefineView(Spec("v"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->generation, kMax);
  // "v" is registered and "w" is not; both are refused because either would need a generation past
  // kMax, and the counter must not wrap to values already used.
  for (const char* id : {"v", "w"}) {
    auto over = registry.DefineView(Spec(id));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), WorkerError::kLimitExceeded);
  }
  // The refused redefinition left the registered view as it was.
  EXPECT_TRUE(registry.LookupView(*last));
}

TEST_F(RegistryTest, Revocation) {
  ContextViewHandle v = Define("v", {"s1"});
  Define("w", {"s1"});
  EXPECT_TRUE(views_.RevokeView("v"));
  EXPECT_FALSE(views_.RevokeView("v"));
  EXPECT_FALSE(views_.RevokeView("never"));
  // Revocations, successful or not, neither raise nor reset the counter: the two definitions
  // account for the 2.
  EXPECT_EQ(views_.last_generation(), 2u);
  auto gone = views_.LookupView(v);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), WorkerError::kRequiredUnavailable);
  // Defining a revoked id again continues with 3, so the old handle with generation 1 cannot
  // become valid again.
  EXPECT_EQ(Define("v", {"s1"}), (ContextViewHandle{"v", 3}));
}

// Out of line: g++ 12 sees a false null dereference when the writer's
// vector<bool> is inlined into a test body.
[[gnu::noinline]] std::string WriteHandles(const std::vector<ContextViewHandle>& handles) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const ContextViewHandle& h : handles) WriteViewHandleJson(w, h);
  w.EndArray();
  return out;
}

TEST_F(RegistryTest, HandleForms) {
  // The largest uint64 shows that generations are written as exact integers, which a double could
  // not hold, and the quote in the id checks escaping.
  ContextViewHandle h{"v\"1", 18446744073709551615u};
  // The value form puts its keys in sorted order, generation before id, whereas the writer form
  // below emits id first.
  EXPECT_EQ(ViewHandleToValue(h).ToJson(), "{\"generation\":18446744073709551615,\"id\":\"v\\\"1\"}");
  EXPECT_EQ(WriteHandles({h, {"w", 2}}),
            "[{\"id\":\"v\\\"1\",\"generation\":18446744073709551615},{\"id\":\"w\",\"generation\":2}]");
}

class ReplaceViewSourceTest : public ViewFixture {
 protected:
  void SetUp() override {
    // The base call must come first, since it creates the graph and registry that the next lines
    // fill. The three additions leave the graph at revision 3, which the tests below count from.
    ViewFixture::SetUp();
    Add("a", "s1", "alpha one\n");
    Add("b", "s2", "beta two\n");
    Add("c", "s3", "gamma three\n");
    // The view can write s1, only read s2, and does not see s3.
    handle_ = Define("v", {"s1", "s2"}, {"s1"});
  }
  Result<ReplaceSummary> Replace(const std::string& source, std::vector<Document> docs) {
    return ReplaceViewSource(views_, *graph_, handle_, source, std::move(docs));
  }
  ContextViewHandle handle_;
};

TEST_F(ReplaceViewSourceTest, Refusals) {
  struct Case {
    const char* name;
    const char* view_id;
    uint64_t generation;
    std::string source;
    std::vector<Document> docs;
    WorkerError error;
  };
  // The first four rows pass no documents, and an empty list is acceptable in itself, so the
  // handle or source alone causes the refusal. In the row with two documents, "a" is fine but "b"
  // belongs to s2, which refuses the whole list.
  const Case cases[] = {
      {"stale handle", "v", 2, "s1", {}, WorkerError::kRequiredUnavailable},
      {"unknown view", "w", 1, "s1", {}, WorkerError::kRequiredUnavailable},
      {"allowed but not writable", "v", 1, "s2", {}, WorkerError::kRequiredUnavailable},
      {"not allowed", "v", 1, "s3", {}, WorkerError::kRequiredUnavailable},
      {"a document of another source", "v", 1, "s1", {{"n", "s2", "new\n", 1}}, WorkerError::kRequiredUnavailable},
      // The graph itself would answer InvalidInput for these two.
      {"an id held by another source", "v", 1, "s1", {{"c", "s1", "taken\n", 1}},
       WorkerError::kRequiredUnavailable},
      {"an id held by an invisible source after a good one",
       "v",
       1,
       "s1",
       {{"a", "s1", "fine\n", 1}, {"b", "s1", "taken\n", 1}},
       WorkerError::kRequiredUnavailable},
      {"a blank document", "v", 1, "s1", {{"n", "s1", " \n", 1}}, WorkerError::kInvalidInput},
      {"a repeated id", "v", 1, "s1", {{"n", "s1", "x\n", 1}, {"n", "s1", "y\n", 1}}, WorkerError::kInvalidInput},
  };
  for (const Case& c : cases) {
    auto r = ReplaceViewSource(views_, *graph_, ContextViewHandle{c.view_id, c.generation}, c.source, c.docs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Rows share one graph, so each refusal must leave revision and documents as SetUp made them.
    EXPECT_EQ(graph_->revision(), 3u) << c.name;
    EXPECT_EQ(graph_->document_count(), 3u) << c.name;
  }
}

TEST_F(ReplaceViewSourceTest, ReplacesThroughTheGraph) {
  // "a" is sent with its stored text and counts as unchanged; only "n" is inserted.
  auto r = Replace("s1", {{"a", "s1", "alpha one\n", 1}, {"n", "s1", "new\n", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReplaceSummary{1, 0, 0, 1, 4}));
  EXPECT_EQ(ReplaceSummaryToValue(*r).ToJson(),
            "{\"inserted\":1,\"removed\":0,\"replaced\":0,\"revision\":4,\"unchanged\":1}");
  // An empty list passes the view's checks and empties the source.
  auto emptied = Replace("s1", {});
  ASSERT_TRUE(emptied);
  // The 2 counts "a" and "n" leaving the source. Each replacement raises the revision by one
  // however many documents it touches: 3, 4, then 5.
  EXPECT_EQ(*emptied, (ReplaceSummary{0, 0, 2, 0, 5}));
  EXPECT_EQ(graph_->SourceDocuments("s1").size(), 0u);
  // The registry is untouched: the handle still works.
  EXPECT_TRUE(views_.LookupView(handle_));
}

}  // namespace
}  // namespace morix
