/*
 * Checks when a source's provenance is accepted and how long the source then counts as fresh.
 * Validation takes a provenance for a named source, tests its form, size, clocks and dependencies
 * in a fixed order, and returns the size to charge and the monotonic deadline. Freshness is asked
 * later about sources already written and follows derived_from from source to source. A dependency
 * names an exact revision, so the tests must write a source before they refer to it, and a later
 * change to it makes its dependents stale.
 */
#include "broker/sources/provenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "broker/sources/core_fixture.h"
#include "broker/sources/grants.h"
#include "broker/sources/record_json.h"
#include "common/json_writer.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

class ProvenanceTest : public CoreFixture {
 protected:
  uint64_t NowMs() { return env_.unix_ms; }
  // Captures the revision at the time of the call. If the source changes afterwards, the
  // dependency is out of date and has to be built again.
  SourceDependency On(const std::string& source) { return SourceDependency{source, Current(source)}; }
  // The compact [source, provenance] array, as a reference for the size.
  static size_t ArrayBytes(const std::string& source, const SourceProvenance& p) {
    std::string out;
    JsonWriter w(out);
    w.BeginArray().String(source);
    WriteProvenanceJson(w, p);
    w.EndArray();
    return out.size();
  }
  // Pads the first dependency's epoch so that the array is `bytes` long.
  static SourceProvenance Sized(size_t bytes, SourceProvenance p) {
    // The epoch starts empty so that the array can be measured without padding. Each 'e' then adds
    // one byte, so the difference is the number of letters needed. `bytes` must not be below the
    // unpadded size, since the subtraction is unsigned. The measurement assumes the source name
    // "src/v", the one the tests validate.
    p.derived_from = {{"dep", {"", 0}}};
    p.derived_from[0].revision.epoch.assign(bytes - ArrayBytes("src/v", p), 'e');
    return p;
  }
};

struct ValidateCase {
  const char* name;
  std::function<void(SourceProvenance&)> change;
  // Not looked at when ok is true, which is why the valid rows leave it empty.
  BrokerError error;
  bool ok;
};

TEST_F(ProvenanceTest, ValidationBreaksOneCheckPerRowInOrder) {
  Write("src/d", {Doc("d1", "src/d")});
  // Creates an entry at version 1 without documents, so a dependency can name its current revision
  // and still be refused.
  Write("src/empty", {});
  auto stale = Prov();
  stale.valid_until_ms = NowMs() + 100;
  Write("src/old", {Doc("o1", "src/old")}, stale);
  env_.unix_ms += 100;  // src/old has run out by the wall clock
  // Read after the clock has moved. The rows that capture it compare against the same instant that
  // validation will see.
  const uint64_t now = NowMs();
  using P = SourceProvenance;
  // The size limit lies at 32768 with the fixed 1024 included: an array of 31744 bytes passes it
  // and is then refused as stale for its unknown dependency "dep", while 31745 gives kQuota. In
  // the row where valid_until, observed and now are equal, kInvalidInput shows that the two fields
  // are compared with each other before the clock is considered.
  const ValidateCase cases[] = {
      {"valid", [](P&) {}, {}, true},
      {"authority empty", [](P& p) { p.authority = ""; }, BrokerError::kInvalidInput, false},
      {"authority 2049 bytes", [](P& p) { p.authority.assign(2049, 'a'); }, BrokerError::kInvalidInput, false},
      {"upstream with a tab", [](P& p) { p.upstream_revision = "a\tb"; }, BrokerError::kInvalidInput, false},
      {"33 dependencies",
       [](P& p) { for (int i = 0; i < 33; ++i) p.derived_from.push_back({"n" + std::to_string(i), {}}); },
       BrokerError::kInvalidInput, false},
      {"32 dependencies pass the count (then: no documents)",
       [this](P& p) { for (int i = 0; i < 32; ++i) p.derived_from.push_back(On("n" + std::to_string(i))); },
       BrokerError::kStale, false},
      {"valid_until == observed", [now](P& p) { p.observed_at_ms = now; p.valid_until_ms = now; },
       BrokerError::kInvalidInput, false},
      {"valid_until == observed + 1 == now + 1",
       [now](P& p) { p.observed_at_ms = now; p.valid_until_ms = now + 1; }, {}, true},
      {"array of 31744 bytes", [](P& p) { p = Sized(31744, p); }, BrokerError::kStale, false},
      {"array of 31745 bytes", [](P& p) { p = Sized(31745, p); }, BrokerError::kQuota, false},
      {"over-long and run out: the size first",
       [](P& p) { p = Sized(40000, p); p.valid_until_ms = 2; }, BrokerError::kQuota, false},
      {"valid_until == now", [now](P& p) { p.valid_until_ms = now; }, BrokerError::kStale, false},
      {"valid_until before now", [now](P& p) { p.valid_until_ms = now - 1; }, BrokerError::kStale, false},
      {"on itself", [this](P& p) { p.derived_from = {On("src/v")}; }, BrokerError::kInvalidInput, false},
      {"one source twice, other revisions",
       [this](P& p) { p.derived_from = {On("src/d"), {"src/d", {core().epoch, 5}}}; },
       BrokerError::kInvalidInput, false},
      {"revision not current", [this](P& p) { p.derived_from = {{"src/d", {core().epoch, 2}}}; },
       BrokerError::kStale, false},
      {"revision of another epoch", [](P& p) { p.derived_from = {{"src/d", {"other", 1}}}; },
       BrokerError::kStale, false},
      {"source without documents", [this](P& p) { p.derived_from = {On("src/empty")}; }, BrokerError::kStale,
       false},
      {"source that has run out", [this](P& p) { p.derived_from = {On("src/old")}; }, BrokerError::kStale, false},
      {"current source with documents", [this](P& p) { p.derived_from = {On("src/d")}; }, {}, true},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    SourceProvenance p = Prov();
    c.change(p);
    CoreImage before = CoreImage::Of(core());
    auto r = ValidateProvenance(core(), "src/v", p);
    // Checked for accepted rows as well: validation reads the core and leaves storing to its
    // caller.
    EXPECT_EQ(CoreImage::Of(core()), before);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      // The charge is the compact [source, provenance] array plus a fixed 1024 bytes, so it
      // depends on the source's name too.
      EXPECT_EQ(r->retained_bytes, 1024 + ArrayBytes("src/v", p));
    } else {
      EXPECT_EQ(runtime::MapBrokerError(r.error()), runtime::MapBrokerError(c.error));
    }
  }
}

TEST_F(ProvenanceTest, ClockFailuresComeAfterTheSize) {
  env_.fail_wall_clock = true;
  // This provenance has no valid_until_ms, yet the wall clock is still read, so its failure
  // refuses the call. The next line shows that an oversized provenance is refused before that.
  EXPECT_EQ(ValidateProvenance(core(), "src/v", Prov()).error(), BrokerError::kUnavailable);
  EXPECT_EQ(ValidateProvenance(core(), "src/v", Sized(40000, Prov())).error(), BrokerError::kQuota);
  env_.fail_wall_clock = false;
  // Leaves 10 ms before the monotonic clock's largest value. A remaining life of 11 ms has no
  // deadline that can be represented and is refused; 10 ms lands exactly on the maximum.
  env_.now = MonoTime(MonoTime::duration::max() - milliseconds(10));
  auto p = Prov();
  p.valid_until_ms = NowMs() + 11;
  EXPECT_EQ(ValidateProvenance(core(), "src/v", p).error(), BrokerError::kInvalidInput);
  p.valid_until_ms = NowMs() + 10;
  auto ok = ValidateProvenance(core(), "src/v", p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->fresh_until, env_.now + milliseconds(10));
}

TEST_F(ProvenanceTest, DeadlineRunsOnTheMonotonicClockAndValidUntilOnTheWallClock) {
  auto p = Prov();
  p.valid_until_ms = NowMs() + 1000;
  Write("src/a", {Doc("a1", "src/a")}, p);
  // The 1000 ms left on the wall clock are turned into a monotonic deadline when the source is
  // written. From then on either clock can end the freshness alone.
  ASSERT_EQ(core().sources.at("src/a").fresh_until, env_.now + milliseconds(1000));
  auto fresh = [&] {
    // Each call needs its own empty sets, because the walk records in them which sources it has
    // visited.
    SourceSet path, done;
    return CheckSourceFreshness(core(), "src/a", NowMs(), path, done).ok();
  };
  MonoTime start = env_.now;
  env_.now = start + milliseconds(999);
  EXPECT_TRUE(fresh());
  env_.now = start + milliseconds(1000);  // the deadline itself
  EXPECT_FALSE(fresh());
  // Puts the monotonic clock back, so that the next refusal can come from the wall clock alone.
  env_.now = start;
  env_.unix_ms += 1000;  // the wall clock alone reaches valid_until_ms
  EXPECT_FALSE(fresh());
  env_.unix_ms -= 1;
  EXPECT_TRUE(fresh());
}

TEST_F(ProvenanceTest, FreshnessFollowsTheDependencies) {
  Write("src/a", {Doc("a1", "src/a")});
  auto p = Prov();
  p.derived_from = {On("src/a")};
  Write("src/b", {Doc("b1", "src/b")}, p);
  auto fresh = [&](const char* s) {
    SourceSet path, done;
    auto st = CheckSourceFreshness(core(), s, NowMs(), path, done);
    if (!st) {
      EXPECT_EQ(st.error(), BrokerError::kStale);
    }
    return st.ok();
  };
  EXPECT_TRUE(fresh("src/b"));
  // A source with no entry has no documents that could be out of date, so it counts as fresh.
  EXPECT_TRUE(fresh("never written"));
  Write("src/a", {Doc("a1", "src/a", "changed\n")});
  // src/a is now at version 2 while src/b still names version 1.
  EXPECT_FALSE(fresh("src/b"));
  auto grant = IssueAgentGrant(core(), Spec("agent", {"src/a", "src/b"}, {}));
  ASSERT_TRUE(grant);
  const AgentGrant& g = core().agent_grants.begin()->second;
  // One stale source is enough to refuse the whole scope, although src/a itself is fresh.
  EXPECT_EQ(CheckScopeFreshness(core(), g).error(), BrokerError::kStale);
  // p still holds the old revision of src/a. Rewriting src/b with the current one makes the source
  // and the scope fresh again, with no new grant.
  p.derived_from = {On("src/a")};
  Write("src/b", {Doc("b1", "src/b")}, p);
  EXPECT_TRUE(fresh("src/b"));
  EXPECT_TRUE(CheckScopeFreshness(core(), g).ok());
  env_.fail_wall_clock = true;
  EXPECT_EQ(CheckScopeFreshness(core(), g).error(), BrokerError::kUnavailable);
  env_.fail_wall_clock = false;
  Write("src/a", {});  // a new version, and no documents
  EXPECT_FALSE(fresh("src/b"));
  // A source without documents is fresh whatever its stored provenance says.
  ASSERT_TRUE(core().graph.ReplaceSource("src/b", {}));
  // The graph was emptied directly, so the registry entry for src/b still names an outdated src/a.
  // Having no documents is what makes it fresh.
  EXPECT_TRUE(fresh("src/b"));
}

TEST_F(ProvenanceTest, ACycleThroughTheValidatedSourceIsStale) {
  Write("src/a", {Doc("a1", "src/a")});
  auto p = Prov();
  p.derived_from = {On("src/a")};
  Write("src/b", {Doc("b1", "src/b")}, p);
  auto back = Prov();
  back.derived_from = {On("src/b")};
  // src/b already derives from src/a, so the walk from src/b comes back to the source being
  // validated.
  EXPECT_EQ(ValidateProvenance(core(), "src/a", back).error(), BrokerError::kStale);
  // The same derivation for a source that is not on the cycle is fine.
  EXPECT_TRUE(ValidateProvenance(core(), "src/c", back));
}

TEST_F(ProvenanceTest, AChainHoldsSixtyThreeSourcesBesideTheValidatedOne) {
  // s1 derives from s2, ..., s63 from s64; written from the end.
  auto name = [](int i) { return "s" + std::to_string(i); };
  // Starts at s64, which has no dependency, because On needs the next source to be written already
  // and a later write would move its revision.
  for (int i = 64; i >= 1; --i) {
    auto p = Prov();
    if (i < 64) p.derived_from = {On(name(i + 1))};
    Write(name(i), {Doc("d" + std::to_string(i), name(i))}, p);
  }
  // The chain from s(i) to s64 holds 65 - i sources: 63 for i = 2 and 64 for i = 1. With "top"
  // itself the longest accepted path is 64.
  auto on = [&](int i) {
    auto p = Prov();
    p.derived_from = {On(name(i))};
    return ValidateProvenance(core(), "top", p);
  };
  EXPECT_TRUE(on(2));  // 63 sources below "top"
  EXPECT_EQ(on(1).error(), BrokerError::kStale);  // 64
  // From a scope, the chain may be one longer.
  auto grant = IssueAgentGrant(core(), Spec("agent", {name(1)}, {}));
  ASSERT_TRUE(grant);
  // No source is being validated here, so the 64 places are all free for s1 to s64.
  EXPECT_TRUE(CheckScopeFreshness(core(), core().agent_grants.begin()->second).ok());
}

TEST_F(ProvenanceTest, HostValueShowsTheStoredProvenance) {
  EXPECT_EQ(HostProvenanceValue(core(), "src/a").ToJson(), "null");
  EXPECT_EQ(HostProvenanceValue(core(), "").ToJson(), "null");
  Write("src/d", {Doc("d1", "src/d")});
  auto p = Prov("auth", 7);
  // The quote checks that the value is escaped when it is written out.
  p.upstream_revision = "u\"1";
  p.valid_until_ms = NowMs() + 5;
  p.origin = ProvenanceOrigin::kReviewedProposal;
  p.derived_from = {On("src/d")};
  Write("src/a", {Doc("a1", "src/a")}, p);
  // Versions are written as strings and the millisecond fields as plain numbers. A missing
  // valid_until_ms shows as null, as for src/b below.
  EXPECT_EQ(HostProvenanceValue(core(), "src/a").ToJson(),
            "{\"authority\":\"auth\",\"derived_from\":[{\"revision\":{\"epoch\":\"" + core().epoch +
                "\",\"version\":\"1\"},\"source\":\"src/d\"}],\"observed_at_ms\":7,\"origin\":\"reviewed_proposal\","
                "\"upstream_revision\":\"u\\\"1\",\"valid_until_ms\":" + std::to_string(NowMs() + 5) + "}");
  Write("src/b", {Doc("b1", "src/b")});
  EXPECT_EQ(HostProvenanceValue(core(), "src/b").ToJson(),
            "{\"authority\":\"host\",\"derived_from\":[],\"observed_at_ms\":1,\"origin\":\"host\","
            "\"upstream_revision\":\"rev-1\",\"valid_until_ms\":null}");
}

}  // namespace
}  // namespace morix::broker
