/*
 * Exercises the two compare-and-swap writes of the registry: replacing all documents of a source,
 * and setting or removing one link between documents. Both take the revisions the caller expects,
 * run the broker's own checks, then let the graph accept or refuse, and move versions only when
 * something changed. The registry, the graph and the owner records of linked documents must stay
 * in step, so the failure tables compare an image of the whole core before and after each refused
 * call. Ownership is asked of the graph first and then of the owner records, which outlive a
 * removed document while links to it remain.
 */
#include "broker/sources/replace.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "broker/sources/core_fixture.h"
#include "broker/sources/provenance.h"

namespace morix::broker {
namespace {

// The last version a source can have. A change from here would have to wrap round, so it is
// refused.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class ReplaceTest : public CoreFixture {
 protected:
  BrokerResult<ReplaceReceipt> Replace(const std::string& source, std::vector<Document> docs,
                                       SourceProvenance p = Prov()) {
    return ReplaceSourceCas(core(), source, Current(source), std::move(docs), std::move(p));
  }
};

TEST_F(ReplaceTest, FirstWriteCreatesVersionOneEvenWhenEmpty) {
  // Version 0 of the current epoch is what a caller expects of a source that was never written.
  // The write creates an entry even without documents, so the same call repeated below is a
  // conflict: the version is 1 by then.
  auto r = ReplaceSourceCas(core(), "src/a", {core().epoch, 0}, {}, Prov());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReplaceReceipt{{core().epoch, 1}, 0, 0, 0, 0}));
  auto again = ReplaceSourceCas(core(), "src/a", {core().epoch, 0}, {}, Prov());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), BrokerError::kConflict);
  ReplaceReceipt two = Write("src/b", {Doc("b1", "src/b"), Doc("b2", "src/b")});
  EXPECT_EQ(ReplaceReceiptValue(two).ToJson(),
            "{\"inserted\":2,\"removed\":0,\"replaced\":0,\"revision\":{\"epoch\":\"" + core().epoch +
                "\",\"version\":\"1\"},\"unchanged\":0}");
}

TEST_F(ReplaceTest, VersionsMoveOnlyWhenSomethingChanged) {
  Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")});
  // A copy, so that the later comparison covers the whole entry and not just its version.
  SourceEntry first = core().sources.at("src/a");
  uint64_t graph_revision = core().graph.revision();
  // Identical documents and provenance leave the version at 1 and report both documents as
  // unchanged.
  EXPECT_EQ(Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")}),
            (ReplaceReceipt{{core().epoch, 1}, 0, 0, 0, 2}));
  EXPECT_EQ(core().sources.at("src/a"), first);
  EXPECT_EQ(core().graph.revision(), graph_revision);
  // Only the provenance differs: a new version, every document unchanged.
  EXPECT_EQ(Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")}, Prov("host", 2)),
            (ReplaceReceipt{{core().epoch, 2}, 0, 0, 0, 2}));
  EXPECT_EQ(core().sources.at("src/a").provenance.observed_at_ms, 2u);
  // Reordered dependencies are another provenance.
  Write("src/x", {Doc("x1", "src/x")});
  Write("src/y", {Doc("y1", "src/y")});
  auto p = Prov("host", 2);
  p.derived_from = {{"src/x", Current("src/x")}, {"src/y", Current("src/y")}};
  EXPECT_EQ(Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")}, p).revision.version, 3u);
  // The two lists hold the same dependencies. Their order counts, so this is one more version.
  std::swap(p.derived_from[0], p.derived_from[1]);
  EXPECT_EQ(Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")}, p).revision.version, 4u);
  // A document change with an equal provenance.
  EXPECT_EQ(Write("src/a", {Doc("a1", "src/a", "new\n"), Doc("a3", "src/a")}, p),
            (ReplaceReceipt{{core().epoch, 5}, 1, 1, 1, 0}));
  // Emptied: the entry stays and keeps counting.
  EXPECT_EQ(Write("src/a", {}, p), (ReplaceReceipt{{core().epoch, 6}, 0, 0, 2, 0}));
  EXPECT_EQ(core().sources.at("src/a").version, 6u);
}

// A row changes the arguments of an otherwise valid call, or the core through the fixture. There
// is no success flag, because every row must be refused.
struct ReplaceCase {
  const char* name;
  std::function<void(ReplaceTest&, std::string& source, SourceRevision& expected, std::vector<Document>& docs,
                     SourceProvenance& p)>
      change;
  BrokerError error;
};

// A full registry of src/a (a1, a2) and src/b (b1, and an owner record for
// its gone document "g1"), and a provenance budget with one byte to spare.
// Every row replaces src/a (or a new source) and breaks one check.
TEST_F(ReplaceTest, EachCheckRefusesInOrderAndChangesNothing) {
  // Both source names have the same length, so each entry costs this much and the limit of 2 * one
  // + 1 leaves one byte. The row that appends "xy" needs two bytes more and is refused.
  const uint64_t one = *MeasureProvenance("src/a", Prov());
  auto setup = [&] {
    BrokerLimits limits;
    limits.max_sources = 2;
    limits.max_provenance_bytes = 2 * one + 1;
    GraphLimits graph;
    graph.max_document_bytes = 64;
    Reset(limits, graph);
    Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")});
    Write("src/b", {Doc("b1", "src/b"), Doc("g1", "src/b")});
    // Linking g1 creates its owner record. src/b is then written without g1, which leaves an id
    // that the graph no longer knows but src/b still owns.
    ASSERT_TRUE(SetEdgeCas(core(), "g1", "b1", EdgeKind::kRelated, true, {{"src/b", Current("src/b")}}));
    Write("src/b", {Doc("b1", "src/b")});  // g1 leaves the graph, its owner record stays
    ASSERT_EQ(core().edge_owners.count("g1"), 1u);
  };

  using T = ReplaceTest;
  using S = std::string;
  using R = SourceRevision;
  using D = std::vector<Document>;
  using P = SourceProvenance;
  const ReplaceCase cases[] = {
      {"bad source name", [](T&, S& s, R&, D& d, P&) { s = "a\nb"; d.clear(); }, BrokerError::kInvalidInput},
      {"bad name beats a stale revision", [](T&, S& s, R& r, D&, P&) { s = ""; r.version = 9; },
       BrokerError::kInvalidInput},
      {"stale version", [](T&, S&, R& r, D&, P&) { r.version = 0; }, BrokerError::kConflict},
      {"epoch one character off", [](T&, S&, R& r, D&, P&) { r.epoch.back() ^= 1; }, BrokerError::kConflict},
      {"version 0 for a written source", [](T&, S&, R& r, D&, P&) { r.version = 0; }, BrokerError::kConflict},
      {"conflict beats a full registry",
       [](T&, S& s, R& r, D& d, P&) {
         // The registry is full and src/new isn't in it, so this call would also fail for lack of
         // room. Expecting version 3 of an unknown source is found first.
         s = "src/new";
         r.version = 3;
         d.clear();
       },
       BrokerError::kConflict},
      {"new source beside a full registry",
       [](T&, S& s, R& r, D& d, P&) {
         // Version 0 is right for a new source, so the revision check passes and the full registry
         // is what refuses the call.
         s = "src/new";
         r.version = 0;
         d = {Doc("n1", "src/new")};
       },
       BrokerError::kQuota},
      {"an id of another source in the graph",
       [](T&, S&, R&, D& d, P&) { d.push_back(Doc("b1", "src/a")); }, BrokerError::kAccessDenied},
      {"an id another source owns by its links",
       [](T&, S&, R&, D& d, P&) { d.push_back(Doc("g1", "src/a")); }, BrokerError::kAccessDenied},
      {"ownership beats the provenance",
       [](T&, S&, R&, D& d, P& p) {
         // Breaks two checks at once. kAccessDenied shows that the ownership of the documents is
         // settled before the provenance is looked at.
         d.push_back(Doc("b1", "src/a"));
         p.authority = "";
       },
       BrokerError::kAccessDenied},
      {"bad provenance", [](T&, S&, R&, D&, P& p) { p.authority = ""; }, BrokerError::kInvalidInput},
      {"stale provenance", [](T& t, S&, R&, D&, P& p) { p.valid_until_ms = t.env_.unix_ms; },
       BrokerError::kStale},
      {"provenance budget one past",
       [](T&, S&, R&, D&, P& p) { p.upstream_revision += "xy"; }, BrokerError::kQuota},
      {"last version",
       [](T& t, S&, R& r, D&, P&) {
         // The expected revision is raised along with the entry, or the row would end in a
         // conflict before the version's limit is reached.
         t.core().sources.at("src/a").version = kMax;
         r.version = kMax;
       },
       BrokerError::kQuota},
      {"graph: a document over the size limit",
       [](T&, S&, R&, D& d, P&) { d.push_back(Doc("a9", "src/a", std::string(65, 'x'))); },
       BrokerError::kLimitExceeded},
      {"graph: a document of another source",
       [](T&, S&, R&, D& d, P&) { d.push_back(Doc("a9", "src/b")); }, BrokerError::kWorkerInvalidInput},
      {"graph: a repeated id", [](T&, S&, R&, D& d, P&) { d.push_back(Doc("a1", "src/a")); },
       BrokerError::kWorkerInvalidInput},
      {"graph: a blank text", [](T&, S&, R&, D& d, P&) { d.push_back(Doc("a9", "src/a", " \n")); },
       BrokerError::kWorkerInvalidInput},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    setup();
    std::string source = "src/a";
    SourceRevision expected = Current("src/a");
    // Differs from the stored src/a in both documents, so a row can't pass its check merely
    // because there was nothing to change.
    std::vector<Document> docs = {Doc("a1", "src/a", "changed\n"), Doc("a3", "src/a")};
    SourceProvenance p = Prov("host", 9);
    c.change(*this, source, expected, docs, p);
    // Taken after the row's change, since some rows alter the core themselves.
    CoreImage before = CoreImage::Of(core());
    auto r = ReplaceSourceCas(core(), source, expected, docs, p);
    // The graph rows fail last, after the broker's own checks, and must still leave registry,
    // owners and graph as they were.
    EXPECT_EQ(CoreImage::Of(core()), before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The same call with nothing broken goes through.
  setup();
  // Shows that the base call is valid, so each refusal above comes from what its row broke.
  EXPECT_TRUE(ReplaceSourceCas(core(), "src/a", Current("src/a"), {Doc("a1", "src/a", "changed\n"), Doc("a3", "src/a")},
                               Prov("host", 9)));
}

TEST_F(ReplaceTest, LimitsPassExactlyAtTheirEdges) {
  uint64_t one = *MeasureProvenance("src/a", Prov());
  BrokerLimits limits;
  limits.max_sources = 2;
  limits.max_provenance_bytes = 2 * one;
  Reset(limits);
  Write("src/a", {Doc("a1", "src/a")});
  // The second source fills the registry and the budget exactly.
  auto b = ReplaceSourceCas(core(), "src/b", Current("src/b"), {}, Prov("hosu"));
  ASSERT_EQ(*MeasureProvenance("src/b", Prov("hosu")), one);
  ASSERT_TRUE(b);
  // A full registry still takes a replacement of a known source, judged
  // without its old provenance's size.
  EXPECT_TRUE(ReplaceSourceCas(core(), "src/a", Current("src/a"), {}, Prov("hosv")));
  // "hostx" is one byte longer than the value it replaces. The old size is taken off first, yet
  // the new total is still one byte over.
  EXPECT_EQ(ReplaceSourceCas(core(), "src/a", Current("src/a"), {}, Prov("hostx")).error(), BrokerError::kQuota);
  EXPECT_TRUE(ReplaceSourceCas(core(), "src/a", Current("src/a"), {}, Prov("h")));
  // A version one below the last still moves.
  core().sources.at("src/a").version = kMax - 1;
  // The version before this write is kMax - 1, and the added document makes it a real change, so
  // the entry ends on the last value.
  auto last = ReplaceSourceCas(core(), "src/a", Current("src/a"), {Doc("a1", "src/a")}, Prov("h"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->revision.version, kMax);
}

TEST_F(ReplaceTest, FindDocumentSourceAsksTheGraphThenTheEdgeOwners) {
  EXPECT_EQ(FindDocumentSource(core(), "x").error(), BrokerError::kInvalidInput);
  Write("src/a", {Doc("a1", "src/a")});
  // This record contradicts the graph on purpose: a1 is in the graph under src/a, so src/other
  // must not be the answer.
  core().edge_owners["a1"] = EdgeOwner{"src/other", 1, 1040};  // the graph comes first
  core().edge_owners["gone"] = EdgeOwner{"src/b", 1, 1040};
  EXPECT_EQ(*FindDocumentSource(core(), "a1"), "src/a");
  EXPECT_EQ(*FindDocumentSource(core(), "gone"), "src/b");
  // Ids are matched by case, so "A1" is as unknown as "x".
  EXPECT_EQ(FindDocumentSource(core(), "A1").error(), BrokerError::kInvalidInput);
}

class EdgeTest : public CoreFixture {
 protected:
  // Also called by the table test for each row. The documents come from two sources so that links
  // can stay within one source or cross between them.
  void SetUp() override {
    CoreFixture::SetUp();
    Write("src/a", {Doc("a1", "src/a"), Doc("a2", "src/a")});
    Write("src/b", {Doc("b1", "src/b")});
  }
  // Builds the expected revisions from the current ones of the named sources. A test can thus name
  // too few or too many sources without also making a revision stale.
  BrokerResult<RevisionMap> Set(const std::string& from, const std::string& to, EdgeKind kind, bool present,
                                std::vector<std::string> sources) {
    RevisionMap expected;
    for (const auto& s : sources) expected[s] = Current(s);
    return SetEdgeCas(core(), from, to, kind, present, expected);
  }
};

TEST_F(EdgeTest, ALinkBelongsToItsFromSourceAndAContradictionToBoth) {
  auto r = Set("a1", "b1", EdgeKind::kRequires, true, {"src/a"});
  ASSERT_TRUE(r);
  // Only the source of the `from` document moves. src/b stays at version 1 although its document
  // is the target.
  EXPECT_EQ(*r, (RevisionMap{{"src/a", {core().epoch, 2}}}));
  EXPECT_EQ(Current("src/b").version, 1u);
  EXPECT_EQ(core().edge_owners.at("a1"), (EdgeOwner{"src/a", 1, *MeasureRelation("a1", "src/a")}));
  // Both ends get an owner record, the target included. ["b1","src/b"] takes 14 bytes on top of
  // the fixed 1024.
  EXPECT_EQ(core().edge_owners.at("b1"), (EdgeOwner{"src/b", 1, 1024 + 14}));
  EXPECT_EQ(RevisionMapValue(*r).ToJson(),
            "{\"src/a\":{\"epoch\":\"" + core().epoch + "\",\"version\":\"2\"}}");

  // A contradiction between two sources needs a revision for each of them, so naming one is
  // refused as input and not as a conflict.
  EXPECT_EQ(Set("a1", "b1", EdgeKind::kContradicts, true, {"src/a"}).error(), BrokerError::kInvalidInput);
  auto both = Set("a1", "b1", EdgeKind::kContradicts, true, {"src/a", "src/b"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (RevisionMap{{"src/a", {core().epoch, 3}}, {"src/b", {core().epoch, 2}}}));
  // The count covers links in both directions, so a1 and b1 each stand at 2 after two links
  // between them.
  EXPECT_EQ(core().edge_owners.at("a1").edge_count, 2u);
  EXPECT_EQ(core().edge_owners.at("b1").edge_count, 2u);
  // Within one source a contradiction needs one key.
  EXPECT_EQ(*Set("a1", "a2", EdgeKind::kContradicts, true, {"src/a"}),
            (RevisionMap{{"src/a", {core().epoch, 4}}}));

  // Removing both links of a1 -> b1 removes b1's record.
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kRequires, false, {"src/a"}));
  EXPECT_EQ(core().edge_owners.at("b1").edge_count, 1u);
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kContradicts, false, {"src/a", "src/b"}));
  // The record goes when its last link goes. a1 keeps one because of its link to a2.
  EXPECT_EQ(core().edge_owners.count("b1"), 0u);
  EXPECT_EQ(core().edge_owners.at("a1").edge_count, 1u);
}

TEST_F(EdgeTest, NoChangeMovesNothing) {
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kSupports, true, {"src/a"}));
  CoreImage before = CoreImage::Of(core());
  // Setting a link that exists and removing one that doesn't both succeed and return the revision
  // the source already had.
  EXPECT_EQ(*Set("a1", "b1", EdgeKind::kSupports, true, {"src/a"}), (RevisionMap{{"src/a", Current("src/a")}}));
  EXPECT_EQ(*Set("a2", "b1", EdgeKind::kSupports, false, {"src/a"}), (RevisionMap{{"src/a", Current("src/a")}}));
  // A self link with present false has nothing to remove.
  EXPECT_TRUE(Set("a1", "a1", EdgeKind::kRelated, false, {"src/a"}));
  EXPECT_EQ(CoreImage::Of(core()), before);
}

TEST_F(EdgeTest, LinkThenUnlinkLeavesTheOwnersAsBeforeAndTwoVersionsMore) {
  CoreImage before = CoreImage::Of(core());
  ASSERT_TRUE(Set("a2", "b1", EdgeKind::kContradicts, true, {"src/a", "src/b"}));
  ASSERT_TRUE(Set("a2", "b1", EdgeKind::kContradicts, false, {"src/a", "src/b"}));
  // Only the owners are compared, because each of the two changes moved both sources, from version
  // 1 to 3.
  EXPECT_EQ(core().edge_owners, before.edge_owners);
  EXPECT_EQ(Current("src/a").version, 3u);
  EXPECT_EQ(Current("src/b").version, 3u);
}

TEST_F(EdgeTest, RemovedDocumentsKeepTheirOwnerForUnlinking) {
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kRequires, true, {"src/a"}));
  Write("src/b", {});
  // b1 is no longer in the graph, but the link from a1 still holds its owner record, and that
  // record answers here.
  EXPECT_EQ(*FindDocumentSource(core(), "b1"), "src/b");
  // The owner record lets the link go, but a new link to the gone id fails
  // in the graph.
  EXPECT_EQ(Set("a2", "b1", EdgeKind::kRequires, true, {"src/a"}).error(), BrokerError::kWorkerInvalidInput);
  // Removes the last link to b1 and the owner record with it. From then on the id is unknown.
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kRequires, false, {"src/a"}));
  EXPECT_EQ(core().edge_owners.count("b1"), 0u);
  EXPECT_EQ(FindDocumentSource(core(), "b1").error(), BrokerError::kInvalidInput);
}

// setup changes the new core first, and expected is built from the result, so a row can name
// revisions that exist only after its own setup.
struct EdgeCase {
  const char* name;
  std::function<void(EdgeTest&)> setup;
  std::string from, to;
  EdgeKind kind;
  bool present;
  std::function<RevisionMap(EdgeTest&)> expected;
  BrokerError error;
};

// Each row breaks one check, in the order they are made.
TEST_F(EdgeTest, EachCheckRefusesInOrderAndChangesNothing) {
  // Returns a function because each row gets a new core, so the revisions can't be read while the
  // table is built. The names are captured by value, as the parameter is gone by the time the
  // function runs.
  auto current = [](std::vector<std::string> names) {
    return [names](EdgeTest& t) {
      RevisionMap m;
      for (const auto& n : names) m[n] = t.Current(n);
      return m;
    };
  };
  auto none = [](EdgeTest&) {};
  const EdgeKind req = EdgeKind::kRequires;
  const EdgeKind con = EdgeKind::kContradicts;
  // Two records of 1038 bytes need 2076, so the budget of 2 * 1038 - 1 is one byte short. The "no
  // entry" row adds its document straight to the graph, which leaves src/u without a registry
  // entry. The "last version" row removes a link that doesn't exist and is still refused, so the
  // version is checked before the graph finds that nothing would change.
  const EdgeCase cases[] = {
      {"unknown from, before the revisions", none, "zz", "b1", req, true,
       [](EdgeTest&) { return RevisionMap{}; }, BrokerError::kInvalidInput},
      {"unknown to", none, "a1", "zz", req, true, current({"src/a"}), BrokerError::kInvalidInput},
      {"empty expected", none, "a1", "b1", req, true, [](EdgeTest&) { return RevisionMap{}; },
       BrokerError::kInvalidInput},
      {"expected with the to source beside", none, "a1", "b1", req, true, current({"src/a", "src/b"}),
       BrokerError::kInvalidInput},
      {"expected naming another source", none, "a1", "b1", req, true, current({"src/b"}),
       BrokerError::kInvalidInput},
      {"contradicts with one source", none, "a1", "b1", con, true, current({"src/a"}), BrokerError::kInvalidInput},
      {"stale version", none, "a1", "b1", req, true,
       [](EdgeTest& t) { return RevisionMap{{"src/a", {t.core().epoch, 0}}}; }, BrokerError::kConflict},
      {"another epoch", none, "a1", "b1", req, true,
       [](EdgeTest&) { return RevisionMap{{"src/a", {"old", 1}}}; }, BrokerError::kConflict},
      {"second source stale", none, "a1", "b1", con, false,
       [](EdgeTest& t) { return RevisionMap{{"src/a", t.Current("src/a")}, {"src/b", {t.core().epoch, 7}}}; },
       BrokerError::kConflict},
      {"no entry",
       [](EdgeTest& t) { ASSERT_TRUE(t.core().graph.Upsert(Doc("u1", "src/u"))); }, "u1", "a1", req, true,
       [](EdgeTest& t) { return RevisionMap{{"src/u", {t.core().epoch, 0}}}; }, BrokerError::kUnavailable},
      {"last version", [](EdgeTest& t) { t.core().sources.at("src/a").version = kMax; }, "a1", "b1", req, false,
       current({"src/a"}), BrokerError::kQuota},
      {"full link count",
       [](EdgeTest& t) { t.core().edge_owners["b1"] = EdgeOwner{"src/b", kMax, 1038}; }, "a1", "b1", req, true,
       current({"src/a"}), BrokerError::kQuota},
      {"relation budget one past",
       [](EdgeTest& t) { t.core().limits.max_relation_bytes = 2 * 1038 - 1; }, "a1", "b1", req, true,
       current({"src/a"}), BrokerError::kQuota},
      {"graph: a self link", none, "a1", "a1", req, true, current({"src/a"}), BrokerError::kWorkerInvalidInput},
      {"graph: the per-document link limit",
       [](EdgeTest& t) {
         // Swaps in a graph where a1 already has a link that the owner records don't know about.
         // The broker's own checks pass, and the graph refuses the second link of a1.
         t.core().edge_owners.clear();
         auto g = ContextGraph::Create("docs", GraphLimits{10, 100, 1000, 1, 10});
         ASSERT_TRUE(g);
         t.core().graph = std::move(*g);
         ASSERT_TRUE(t.core().graph.Upsert(Doc("a1", "src/a")));
         ASSERT_TRUE(t.core().graph.Upsert(Doc("a2", "src/a")));
         ASSERT_TRUE(t.core().graph.Upsert(Doc("b1", "src/b")));
         ASSERT_TRUE(t.core().graph.Link("a1", "a2", EdgeKind::kRequires));
       },
       "a1", "b1", req, true, current({"src/a"}), BrokerError::kLimitExceeded},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset and SetUp give each row a new core. setup must run before expected, and the image is
    // taken after both.
    Reset();
    SetUp();
    c.setup(*this);
    RevisionMap expected = c.expected(*this);
    CoreImage before = CoreImage::Of(core());
    auto r = SetEdgeCas(core(), c.from, c.to, c.kind, c.present, expected);
    // In the graph rows the broker's checks have already passed, so neither an owner record nor a
    // version may be left behind.
    EXPECT_EQ(CoreImage::Of(core()), before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(EdgeTest, RelationBudgetPassesWhenExactlyFull) {
  core().limits.max_relation_bytes = 2 * 1038;  // a1/src/a and b1/src/b are 1038 each
  // Adds records for a1 and b1 and fills the budget to the last byte.
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kRequires, true, {"src/a"}));
  // Existing records need no room; a new one does.
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kSupports, true, {"src/a"}));
  // b1 already has a record, but a2 would need a new one, and no byte is left for it.
  EXPECT_EQ(Set("a2", "b1", EdgeKind::kSupports, true, {"src/a"}).error(), BrokerError::kQuota);
  // Unlinking needs no budget.
  ASSERT_TRUE(Set("a1", "b1", EdgeKind::kSupports, false, {"src/a"}));
}

TEST(MeasureRelation, CountsTheEscapedPairUpTo8192) {
  EXPECT_EQ(*MeasureRelation("a1", "src/a"), 1024u + 14);
  // The quote and the backslash are each escaped to two bytes, so the array ["a\"","s\\"] counts
  // 13 bytes where the raw characters would give 11.
  EXPECT_EQ(*MeasureRelation("a\"", "s\\"), 1024u + 13);
  // [ "x..." , "y..." ]: 7168 bytes of JSON fill the counter exactly.
  std::string id(100, 'i');
  // The 7 covers two brackets, one comma and four quotes. 100 + 7061 + 7 = 7168, and with the
  // fixed 1024 this reaches 8192; one more letter is refused.
  std::string owner(7168 - 100 - 7, 'o');
  EXPECT_EQ(*MeasureRelation(id, owner), 8192u);
  EXPECT_EQ(MeasureRelation(id, owner + "o").error(), BrokerError::kQuota);
}

}  // namespace
}  // namespace morix::broker
