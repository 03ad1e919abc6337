/*
 * Checks what RestoreBrokerCore makes of a checkpoint: which state survives a restart, and which
 * broken checkpoints are refused under which error name. A test fills the fixture's core, captures
 * it into an envelope, may alter the envelope's state, and restores it through a second
 * environment that stands for the restarted process. The restored core is then compared with the
 * fixture's, or the result is turned into text by Outcome. Because the capture reads the fixture's
 * clock and the restore reads restart_env_, epochs and deadlines must differ between the two
 * cores, while names, versions, documents and links must agree.
 */
#include "broker/journal/restore.h"

#include <gtest/gtest.h>

#include <functional>

#include "broker/journal/capture.h"
#include "broker/journal/outcome.h"
#include "broker/sources/core_fixture.h"
#include "broker/sources/provenance.h"

namespace morix::journal {
namespace {

using broker::BrokerCore;
using broker::CoreFixture;
using broker::CoreImage;
using broker::Doc;
using broker::Prov;
using runtime::BrokerError;

class RestoreTest : public CoreFixture {
 protected:
  // Leaves three documents and three links. src/a has no deadline, while src/b has one and derives
  // from src/a, so later tests have a source of each sort to break. The sequence matters: src/b
  // records src/a at version 1, before the links move src/a on to version 3.
  void Populate() {
    Write("src/a", {Doc("a1", "src/a", "alpha\n"), Doc("a2", "src/a", "beta\n")});
    broker::SourceProvenance p = Prov();
    // The deadline makes the capture store a remaining_ms for src/b. src/a gets neither, and the
    // refusal cases depend on that difference.
    p.valid_until_ms = env_.unix_ms + 10000;
    p.derived_from = {broker::SourceDependency{"src/a", Current("src/a")}};
    Write("src/b", {Doc("b1", "src/b", "gamma\n", 4)}, p);
    // The revisions are read again for each call, because a link moves the version of a source: by
    // the second link src/a is no longer at version 1.
    ASSERT_TRUE(broker::SetEdgeCas(core(), "a1", "b1", EdgeKind::kContradicts, true,
                                   {{"src/a", Current("src/a")}, {"src/b", Current("src/b")}}));
    ASSERT_TRUE(broker::SetEdgeCas(core(), "a2", "a1", EdgeKind::kRequires, true, {{"src/a", Current("src/a")}}));
    ASSERT_TRUE(broker::SetEdgeCas(core(), "b1", "a2", EdgeKind::kSupports, true, {{"src/b", Current("src/b")}}));
  }

  // The envelope is returned by value, so a test can change its state without touching the core it
  // came from.
  Envelope Capture() {
    auto e = CaptureCheckpoint(core(), kMaxCheckpointLimit);
    EXPECT_TRUE(e);
    return *e;
  }

  // Restores with restart_env_, never the fixture's own environment. The default domain is the one
  // the fixture's checkpoints carry; passing another tests the mismatch.
  BrokerResult<BrokerCore> Restore(const Envelope& e, const runtime::BrokerLimits& limits = {},
                                   const GraphLimits& graph = {}, const std::string& domain = "docs") {
    return RestoreBrokerCore(restart_env_, domain, graph, limits, e);
  }

  // The clock of the next start: one second later.
  runtime::ManualEnv restart_env_ = [] {
    runtime::ManualEnv env;
    env.tokens_drawn = 1000;  // another epoch than the first start's
    // The restart must not come before the capture, since a checkpoint from the future is refused
    // as Stale.
    env.Advance(std::chrono::seconds(1));
    return env;
  }();
};

TEST_F(RestoreTest, AnEmptyCheckpointRestoresAnEmptyCore) {
  auto core = Restore(Capture());
  ASSERT_TRUE(core) << Outcome(core);
  // The local result hides the fixture's core() method, hence the explicit this.
  EXPECT_NE(core->epoch, this->core().epoch);
  EXPECT_TRUE(core->sources.empty() && core->edge_owners.empty());
  EXPECT_EQ(core->graph.document_count(), 0u);
  // Revision 0 is accepted here because there are no documents; with documents it is refused, as
  // the Refusals cases show.
  EXPECT_EQ(core->graph.revision(), 0u);
}

TEST_F(RestoreTest, VersionsPersistEpochsDoNot) {
  Populate();
  Write("src/c", {Doc("c1", "src/c")});
  Write("src/c", {});  // a source without documents keeps its entry
  const Envelope e = Capture();
  auto restored = Restore(e);
  ASSERT_TRUE(restored) << Outcome(restored);
  BrokerCore& r = *restored;
  EXPECT_NE(r.epoch, core().epoch);

  // Everything but the epoch and the deadlines is as it was: the dependency
  // revisions carry the new epoch with their versions.
  CoreImage before = CoreImage::Of(core());
  CoreImage after = CoreImage::Of(r);
  for (auto& [name, entry] : before.sources) {
    // The expected image is rewritten to the new epoch while its versions stay, so the comparison
    // below fails if a restore changes a version or keeps an old epoch.
    for (auto& d : entry.provenance.derived_from) d.revision.epoch = r.epoch;
    // Deadlines are points on a monotonic clock, which differs between the two environments, so
    // they are cleared on both sides and tested separately.
    entry.fresh_until.reset();
  }
  for (auto& [name, entry] : after.sources) entry.fresh_until.reset();
  before.epoch = after.epoch;
  EXPECT_EQ(after, before);
  // Two links moved src/a from 1 to 3; its dependent still names version 1.
  EXPECT_EQ(broker::CurrentSourceRevision(r, "src/a"), (broker::SourceRevision{r.epoch, 3}));
  // A dependency keeps the version it was recorded with. Being behind its source (1 against 3) is
  // a state to preserve, not to repair.
  EXPECT_EQ(r.sources.at("src/b").provenance.derived_from[0].revision, (broker::SourceRevision{r.epoch, 1}));
  EXPECT_EQ(r.graph.revision(), core().graph.revision());
  // Captured again under the new epoch, the image names it as prior.
  auto again = CaptureCheckpoint(r, kMaxCheckpointLimit);
  EXPECT_EQ(again->state.prior_epoch, r.epoch);
}

TEST_F(RestoreTest, EdgeOwnersAreRebuiltFromTheLinks) {
  Populate();
  auto r = Restore(Capture());
  ASSERT_TRUE(r);
  // a1: contradicts b1 (once) and required by a2; b1: contradicts a1 and
  // supports a2; a2: requires a1 and supported by b1.
  EXPECT_EQ(r->edge_owners.at("a1").edge_count, 2u);
  EXPECT_EQ(r->edge_owners.at("b1").edge_count, 2u);
  EXPECT_EQ(r->edge_owners.at("a2").edge_count, 2u);
  EXPECT_EQ(r->edge_owners, core().edge_owners);
  // The bytes charged for an owner follow from the document id and the source name alone, so two
  // links on a1 cost the same as one.
  EXPECT_EQ(r->edge_owners.at("a1").relation_bytes, *broker::MeasureRelation("a1", "src/a"));
}

// The expected time is the smaller of remaining_ms less the 2000 ms since the capture and
// valid_until_ms less the restart's wall clock, and not below zero. Row one gives min(3000, 10000)
// = 3000, row two gives 1000 - 2000, held at 0, and row three gives min(3000, 2500) = 2500.
TEST_F(RestoreTest, FreshnessIsTheTimeLeftLessTheTimeSinceTheCapture) {
  struct Case {
    uint64_t remaining_ms;
    uint64_t valid_for_ms;  // from the restart's wall clock
    int64_t expect_ms;      // from the restart's monotonic clock
  } cases[] = {
      {5000, 10000, 3000},  // captured 2000 ms before the restart
      {1000, 10000, 0},
      {5000, 2500, 2500},   // valid_until_ms is nearer
      {5000, 0, 0},         // valid_until_ms has passed: restored, stale when used
  };
  for (const Case& c : cases) {
    Envelope e = Capture();
    broker::SourceProvenance p = Prov();
    // An early observation time keeps valid_until_ms later than observed_at_ms in each row; a
    // deadline at the observation time would be refused before freshness is worked out.
    p.observed_at_ms = 1;
    p.valid_until_ms = restart_env_.unix_ms + c.valid_for_ms;
    // The core captured here is empty, so this one source can be put in without documents or links
    // that would need to agree with it.
    e.state.sources = {SourceImage{"src/a", 1, p, c.remaining_ms}};
    e.state.captured_at_ms = restart_env_.unix_ms - 2000;
    auto r = Restore(e);
    ASSERT_TRUE(r) << Outcome(r);
    // A deadline that has passed must still be set. Without one the source would look as if it
    // never expires.
    ASSERT_TRUE(r->sources.at("src/a").fresh_until);
    EXPECT_EQ(*r->sources.at("src/a").fresh_until - restart_env_.now, std::chrono::milliseconds(c.expect_ms))
        << c.remaining_ms << " " << c.valid_for_ms;
  }
}

// One checkpoint per row, each breaking one rule of the restore.
TEST_F(RestoreTest, Refusals) {
  Populate();
  const Envelope base = Capture();
  // Dependencies in a checkpoint must name the epoch it was captured under, so the added ones are
  // built with this value and fail for the intended reason.
  const std::string prior = base.state.prior_epoch;
  // Finds a source by name, so the cases don't rely on the order of the captured list. The
  // reference points into the vector and is good until the vector grows.
  auto source = [](State& s, const std::string& name) -> SourceImage& {
    for (SourceImage& i : s.sources) {
      if (i.source == name) return i;
    }
    ADD_FAILURE() << name;
    return s.sources[0];
  };
  auto dep = [&](const std::string& name, uint64_t version) {
    return broker::SourceDependency{name, broker::SourceRevision{prior, version}};
  };
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    const char* want;
    runtime::BrokerLimits limits = {};
    GraphLimits graph = {};
  };
  // These limits are set just below what Populate creates: two sources against 1, three documents
  // against 2, texts of 6 bytes against 5, three links against 2. Their rows leave the state
  // unchanged, so the limit alone causes the refusal.
  runtime::BrokerLimits one_source;
  one_source.max_sources = 1;
  GraphLimits two_documents;
  two_documents.max_documents = 2;
  GraphLimits small_documents;
  small_documents.max_document_bytes = 5;
  GraphLimits two_edges;
  two_edges.max_edges = 2;
  runtime::BrokerLimits small_provenance;
  small_provenance.max_provenance_bytes = 1500;
  runtime::BrokerLimits small_relations;
  small_relations.max_relation_bytes = 2100;

  // Rows that expect "ok" mark the near side of a rule. A capture time equal to the clock passes
  // while one millisecond later is Stale, and a dependency may be behind its source but not ahead:
  // version 4 fails against src/a at 3.
  Case cases[] = {
      {"untouched", [](State&) {}, "ok"},
      {"captured in the future", [&](State& s) { s.captured_at_ms = restart_env_.unix_ms + 1; }, "Stale"},
      {"captured just now", [&](State& s) { s.captured_at_ms = restart_env_.unix_ms; }, "ok"},
      {"another domain", [](State& s) { s.domain = "other"; }, "Integrity"},
      {"a prior epoch in upper case", [](State& s) { s.prior_epoch = std::string(64, 'A'); }, "Integrity"},
      {"more sources than the limit", [](State&) {}, "Integrity", one_source},
      {"more documents than the limit", [](State&) {}, "Integrity", {}, two_documents},
      {"revision 0 with documents", [](State& s) { s.graph_revision = 0; }, "Integrity"},
      {"revision 0 and empty",
       [](State& s) {
         // Owners are cleared together with the links, because an owner that no link uses is
         // itself refused.
         s.graph_revision = 0;
         s.documents.clear();
         s.edges.clear();
         s.edge_owners.clear();
       },
       "ok"},
      {"a source name with a line feed", [&](State& s) { source(s, "src/a").source = "src/\na"; }, "InvalidInput"},
      {"version 0", [&](State& s) { source(s, "src/a").version = 0; }, "Integrity"},
      {"a source twice", [&](State& s) { s.sources.push_back(source(s, "src/a")); }, "Integrity"},
      {"an authority with a control character",
       [&](State& s) { source(s, "src/a").provenance.authority = "h\x01"; }, "Integrity"},
      {"an empty upstream revision", [&](State& s) { source(s, "src/a").provenance.upstream_revision = ""; },
       "Integrity"},
      {"33 dependencies",
       [&](State& s) {
         // src/b already has one dependency, so 32 more make 33.
         auto& d = source(s, "src/b").provenance.derived_from;
         for (int i = 0; i < 32; ++i) d.push_back(dep("src/x" + std::to_string(i), 1));
       },
       "Integrity"},
      {"valid_until_ms without remaining_ms", [&](State& s) { source(s, "src/b").remaining_ms.reset(); },
       "Integrity"},
      {"remaining_ms without valid_until_ms", [&](State& s) { source(s, "src/a").remaining_ms = 5; }, "Integrity"},
      {"valid_until_ms at observed_at_ms",
       [&](State& s) {
         auto& p = source(s, "src/b").provenance;
         p.valid_until_ms = p.observed_at_ms;
       },
       "Integrity"},
      {"a dependency name with a control character",
       [&](State& s) { source(s, "src/b").provenance.derived_from[0].source = "src\x7f"; }, "InvalidInput"},
      {"a dependency on itself", [&](State& s) { source(s, "src/b").provenance.derived_from[0].source = "src/b"; },
       "Integrity"},
      {"a dependency twice",
       [&](State& s) { source(s, "src/b").provenance.derived_from.push_back(dep("src/a", 1)); }, "Integrity"},
      {"a dependency of another epoch",
       [&](State& s) { source(s, "src/b").provenance.derived_from[0].revision.epoch = std::string(64, 'f'); },
       "Integrity"},
      {"a dependency at version 0",
       [&](State& s) { source(s, "src/b").provenance.derived_from[0].revision.version = 0; }, "Integrity"},
      {"a provenance over 32,768 bytes",
       [&](State& s) {
         // 16 dependencies with names of 2,000 bytes: within every count,
         // over the size.
         auto& p = source(s, "src/a").provenance;
         // The names alone take 16 * 2000 = 32,000 bytes, and the remaining fields carry the total
         // past 32,768. Each name repeats a different letter, from c to r, to avoid the duplicate
         // rule. None of these sources is restored, which would be Integrity, so Quota also shows
         // that the size is checked first.
         for (int i = 0; i < 16; ++i) p.derived_from.push_back(dep(std::string(2000, static_cast<char>('c' + i)), 1));
       },
       "Quota"},
      {"provenances over their budget", [](State&) {}, "Quota", small_provenance},
      {"a dependency on a source not restored",
       [&](State& s) { source(s, "src/b").provenance.derived_from[0].source = "src/z"; }, "Integrity"},
      {"a dependency ahead of its source",
       [&](State& s) { source(s, "src/b").provenance.derived_from[0].revision.version = 4; }, "Integrity"},
      {"a dependency behind its source",
       [&](State& s) { source(s, "src/a").version = 9; }, "ok"},
      {"a cycle", [&](State& s) { source(s, "src/a").provenance.derived_from = {dep("src/b", 1)}; }, "Integrity"},
      {"a document of a source not restored", [](State& s) { s.documents[0].source = "src/z"; }, "Integrity"},
      {"a document twice", [](State& s) { s.documents.push_back(s.documents[0]); }, "Integrity"},
      {"a blank document", [](State& s) { s.documents[0].text = " \n"; }, "InvalidInput"},
      {"a document over its size", [](State&) {}, "LimitExceeded", {}, small_documents},
      {"more links than the limit", [](State&) {}, "LimitExceeded", {}, two_edges},
      {"a link to itself", [](State& s) { s.edges["a2"].insert(Edge{EdgeKind::kRelated, "a2"}); }, "Integrity"},
      {"a contradicts link one way",
       [](State& s) { s.edges["b1"].erase(Edge{EdgeKind::kContradicts, "a1"}); }, "Integrity"},
      {"an end without an owner", [](State& s) { s.edge_owners.erase("a2"); }, "Integrity"},
      {"an owner not restored", [](State& s) { s.edge_owners["a2"] = "src/z"; }, "Integrity"},
      {"an owner other than the document's source", [](State& s) { s.edge_owners["a2"] = "src/b"; }, "Integrity"},
      {"an owner no link uses", [](State& s) { s.edge_owners["zz"] = "src/a"; }, "Integrity"},
      {"an end that is no longer a document",
       [](State& s) {
         // The links to a2 and its owner entry stay. A link may outlive the document at its end,
         // and the owner entry then still tells which source the end belongs to.
         s.documents.erase(s.documents.begin() + 1);  // a2
       },
       "ok"},
      {"relations over their budget", [](State&) {}, "Quota", small_relations},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next. The digest is not renewed
    // after the change, and rows that expect "ok" still pass, so the restore does not depend on
    // it.
    Envelope e = base;
    c.change(e.state);
    EXPECT_EQ(Outcome(Restore(e, c.limits, c.graph)), c.want) << c.name;
  }
  EXPECT_EQ(Outcome(Restore(base, {}, {}, "other")), "Integrity");
  restart_env_.fail_wall_clock = true;
  EXPECT_EQ(Outcome(Restore(base)), "Unavailable");
  // The clock works again before the random source fails, so each Unavailable has one cause.
  restart_env_.fail_wall_clock = false;
  restart_env_.fail_random = true;
  EXPECT_EQ(Outcome(Restore(base)), "Unavailable");
}

TEST_F(RestoreTest, ALongChainOfDerivationsIsAcceptedWithoutRecursion) {
  Envelope e = Capture();
  const std::string prior = e.state.prior_epoch;
  e.state.sources.clear();
  for (int i = 0; i < 5000; ++i) {
    broker::SourceProvenance p = Prov();
    if (i > 0) p.derived_from = {broker::SourceDependency{"s" + std::to_string(i - 1), {prior, 1}}};
    e.state.sources.push_back(SourceImage{"s" + std::to_string(i), 1, p, std::nullopt});
  }
  runtime::BrokerLimits limits;
  // The limit equals the number of sources, which is still within it.
  limits.max_sources = 5000;
  EXPECT_EQ(Outcome(Restore(e, limits)), "ok");
  // Closing the chain into a ring is a cycle.
  e.state.sources[0].provenance.derived_from = {broker::SourceDependency{"s4999", {prior, 1}}};
  // s0 now derives from s4999, so no source is left without a dependency to start from.
  EXPECT_EQ(Outcome(Restore(e, limits)), "Integrity");
}

TEST_F(RestoreTest, ADeadlineThatCannotBeHeldIsUnavailable) {
  Envelope e = Capture();
  broker::SourceProvenance p = Prov();
  p.valid_until_ms = restart_env_.unix_ms + 10000;
  e.state.sources = {SourceImage{"src/a", 1, p, 5000}};
  // One millisecond is left before the largest time the clock can hold, so adding the seconds that
  // remain would overflow. The restore must report this and not wrap into a deadline in the past.
  restart_env_.now = runtime::MonoTime::max() - std::chrono::milliseconds(1);
  EXPECT_EQ(Outcome(Restore(e)), "Unavailable");
}

}  // namespace
}  // namespace morix::journal
