/*
 * Checks how a broker core is built and what a new one holds. Construction validates the domain,
 * graph limits and broker limits first and only then draws the random epoch, so a refused
 * configuration costs no token and is reported as invalid input even while the random source is
 * failing. The later tests write straight into the core's maps to pin down iteration order, the
 * provenance total and the revision reported for a source. Most tests use a manual environment,
 * whose draw counter and failure switch make the order of checks visible.
 */
#include "broker/sources/core.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/rules.h"
#include "support/manual_env.h"

namespace morix::broker {
namespace {

// One row of the limits table. `change` receives the domain, graph limits and broker limits in
// that order, already valid, and alters the one under test; `ok` says whether construction must
// then succeed.
struct CoreCase {
  const char* name;
  std::function<void(std::string&, GraphLimits&, BrokerLimits&)> change;
  bool ok;
};

// Each row moves one value to just past (or exactly onto) an edge of its
// range; the rest of the configuration is valid.
TEST(NewBrokerCore, EachLimitAtAndPastItsEdges) {
  // The byte limits start at 1024, so 1023 is refused. The ceilings differ: max_retained_bytes may
  // reach 1073741824 (2^30), while max_provenance_bytes and max_relation_bytes stop at 268435456
  // (2^28). The graph limits have only their lower edge tested here: zero is refused for each
  // field, and a graph with all five set to 1 is accepted.
  const CoreCase cases[] = {
      {"max_agents 0", [](auto&, auto&, BrokerLimits& l) { l.max_agents = 0; }, false},
      {"max_agents 128", [](auto&, auto&, BrokerLimits& l) { l.max_agents = 128; }, true},
      {"max_agents 129", [](auto&, auto&, BrokerLimits& l) { l.max_agents = 129; }, false},
      {"max_sources 0", [](auto&, auto&, BrokerLimits& l) { l.max_sources = 0; }, false},
      {"max_sources 100000", [](auto&, auto&, BrokerLimits& l) { l.max_sources = 100000; }, true},
      {"max_sources 100001", [](auto&, auto&, BrokerLimits& l) { l.max_sources = 100001; }, false},
      {"max_tickets 0", [](auto&, auto&, BrokerLimits& l) { l.max_tickets = 0; }, false},
      {"max_tickets 65536", [](auto&, auto&, BrokerLimits& l) { l.max_tickets = 65536; }, true},
      {"max_tickets 65537", [](auto&, auto&, BrokerLimits& l) { l.max_tickets = 65537; }, false},
      {"max_proposals 0", [](auto&, auto&, BrokerLimits& l) { l.max_proposals = 0; }, false},
      {"max_proposals 65536", [](auto&, auto&, BrokerLimits& l) { l.max_proposals = 65536; }, true},
      {"max_proposals 65537", [](auto&, auto&, BrokerLimits& l) { l.max_proposals = 65537; }, false},
      {"max_retained_bytes 1023", [](auto&, auto&, BrokerLimits& l) { l.max_retained_bytes = 1023; }, false},
      {"max_retained_bytes 1024", [](auto&, auto&, BrokerLimits& l) { l.max_retained_bytes = 1024; }, true},
      {"max_retained_bytes 2^30", [](auto&, auto&, BrokerLimits& l) { l.max_retained_bytes = 1073741824; }, true},
      {"max_retained_bytes 2^30+1",
       [](auto&, auto&, BrokerLimits& l) { l.max_retained_bytes = 1073741825; }, false},
      {"max_provenance_bytes 1023", [](auto&, auto&, BrokerLimits& l) { l.max_provenance_bytes = 1023; }, false},
      {"max_provenance_bytes 2^28",
       [](auto&, auto&, BrokerLimits& l) { l.max_provenance_bytes = 268435456; }, true},
      {"max_provenance_bytes 2^28+1",
       [](auto&, auto&, BrokerLimits& l) { l.max_provenance_bytes = 268435457; }, false},
      {"max_relation_bytes 1023", [](auto&, auto&, BrokerLimits& l) { l.max_relation_bytes = 1023; }, false},
      {"max_relation_bytes 1024", [](auto&, auto&, BrokerLimits& l) { l.max_relation_bytes = 1024; }, true},
      {"max_relation_bytes 2^28+1",
       [](auto&, auto&, BrokerLimits& l) { l.max_relation_bytes = 268435457; }, false},
      {"empty domain", [](std::string& d, auto&, auto&) { d.clear(); }, false},
      {"domain 256 bytes", [](std::string& d, auto&, auto&) { d.assign(256, 'd'); }, true},
      {"domain 257 bytes", [](std::string& d, auto&, auto&) { d.assign(257, 'd'); }, false},
      {"max_documents 0", [](auto&, GraphLimits& g, auto&) { g.max_documents = 0; }, false},
      {"max_document_bytes 0", [](auto&, GraphLimits& g, auto&) { g.max_document_bytes = 0; }, false},
      {"max_total_bytes 0", [](auto&, GraphLimits& g, auto&) { g.max_total_bytes = 0; }, false},
      {"max_edges_per_document 0", [](auto&, GraphLimits& g, auto&) { g.max_edges_per_document = 0; }, false},
      {"max_edges 0", [](auto&, GraphLimits& g, auto&) { g.max_edges = 0; }, false},
      {"graph limits 1", [](auto&, GraphLimits& g, auto&) { g = GraphLimits{1, 1, 1, 1, 1}; }, true},
  };
  for (const CoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row keeps the draw count at zero until this row's construction,
    // so the refusal branch can compare it with 0 directly.
    runtime::ManualEnv env;
    std::string domain = "docs";
    GraphLimits graph;
    BrokerLimits limits;
    c.change(domain, graph, limits);
    auto core = NewBrokerCore(env, domain, graph, limits);
    // This has to be fatal: the branches below read the core when success was expected and the
    // error when it was not, and either would be wrong on a mismatch.
    ASSERT_EQ(core.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(core->limits, limits);
      EXPECT_EQ(core->graph.limits(), graph);
      EXPECT_EQ(core->graph.name(), domain);
    } else {
      EXPECT_EQ(runtime::MapBrokerError(core.error()), runtime::BrokerErrorCode::kInvalidInput);
      // Nothing is drawn for a configuration that is refused.
      EXPECT_EQ(env.tokens_drawn, 0u);
    }
  }
}

// With the random source failing throughout, the error tells which check ran first. A bad domain
// or graph limit must still give invalid input; drawing the epoch before validating would turn
// both into kUnavailable.
TEST(NewBrokerCore, ChecksComeBeforeTheRandomSource) {
  runtime::ManualEnv env;
  env.fail_random = true;
  auto bad_domain = NewBrokerCore(env, "", GraphLimits{}, BrokerLimits{});
  ASSERT_FALSE(bad_domain);
  EXPECT_EQ(runtime::MapBrokerError(bad_domain.error()), runtime::BrokerErrorCode::kInvalidInput);
  GraphLimits zero;
  zero.max_edges = 0;
  auto bad_graph = NewBrokerCore(env, "docs", zero, BrokerLimits{});
  ASSERT_FALSE(bad_graph);
  EXPECT_EQ(runtime::MapBrokerError(bad_graph.error()), runtime::BrokerErrorCode::kInvalidInput);
  // The control case: a valid configuration gets past validation and reaches the failing random
  // source, which proves that the two refusals above did not depend on it.
  auto good = NewBrokerCore(env, "docs", GraphLimits{}, BrokerLimits{});
  ASSERT_FALSE(good);
  EXPECT_EQ(good.error(), BrokerError::kUnavailable);
}

// Uses the system environment because two epochs are compared with each other. The manual
// environment derives its tokens from a counter, so it could not show that separately built cores
// differ.
TEST(NewBrokerCore, StartsEmptyUnderAFreshEpoch) {
  auto a = NewBrokerCore(runtime::SystemEnv(), "docs", GraphLimits{}, BrokerLimits{});
  auto b = NewBrokerCore(runtime::SystemEnv(), "docs", GraphLimits{}, BrokerLimits{});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(IsHex64(a->epoch));
  EXPECT_NE(a->epoch, b->epoch);
  EXPECT_EQ(a->graph.revision(), 0u);
  EXPECT_EQ(a->graph.document_count(), 0u);
  EXPECT_EQ(a->views.size(), 0u);
  // Generations start from 0 here, which is why the first view ever created in a core carries
  // generation 1.
  EXPECT_EQ(a->views.last_generation(), 0u);
  EXPECT_TRUE(a->agent_grants.empty());
  EXPECT_TRUE(a->sources.empty());
  EXPECT_TRUE(a->edge_owners.empty());
  EXPECT_TRUE(a->tickets.empty());
  EXPECT_TRUE(a->proposals.empty());
  EXPECT_TRUE(a->source_transactions.empty());
}

TEST(BrokerCore, MapsIterateInByteOrderOfTheirKeys) {
  runtime::ManualEnv env;
  auto core = NewBrokerCore(env, "docs", GraphLimits{}, BrokerLimits{});
  ASSERT_TRUE(core);
  // "\xc3\xa9" (é) sorts after every ASCII byte; "B" before "a"; a prefix first.
  for (const char* name : {"\xc3\xa9", "a", "B", "ab"}) core->sources[name].version = 1;
  // The first bytes are 0x42 for "B", 0x61 for "a" and "ab", and 0xc3 for the last key. They must
  // compare as unsigned values: a signed comparison would make 0xc3 negative and put it first.
  std::string order;
  for (const auto& [name, entry] : core->sources) order += name + "|";
  EXPECT_EQ(order, "B|a|ab|\xc3\xa9|");
}

TEST(BrokerCore, RecountSumsTheRegistrysProvenanceBytes) {
  runtime::ManualEnv env;
  auto core = NewBrokerCore(env, "docs", GraphLimits{}, BrokerLimits{});
  ASSERT_TRUE(core);
  // The sizes are set by hand with no matching provenance behind them, so the expected 1100 + 2048
  // = 3148 also shows that the recount adds up the stored sizes and does not measure the records
  // again.
  core->sources["a"].provenance_bytes = 1100;
  core->sources["b"].provenance_bytes = 2048;
  RecountProvenanceBytes(*core);
  EXPECT_EQ(core->provenance_bytes, 3148u);
}

TEST(BrokerCore, CurrentRevisionIsZeroWithoutAnEntryAndCreatesNone) {
  runtime::ManualEnv env;
  auto core = NewBrokerCore(env, "docs", GraphLimits{}, BrokerLimits{});
  ASSERT_TRUE(core);
  // An absent source reads as version 0 under the core's own epoch, and so does an empty name. The
  // emptiness check that follows guards against a lookup through the map's operator[], which would
  // insert an entry for each name asked about.
  EXPECT_EQ(CurrentSourceRevision(*core, "src/a"), (SourceRevision{core->epoch, 0}));
  EXPECT_EQ(CurrentSourceRevision(*core, ""), (SourceRevision{core->epoch, 0}));
  EXPECT_TRUE(core->sources.empty());
  core->sources["src/a"].version = 7;
  EXPECT_EQ(CurrentSourceRevision(*core, "src/a"), (SourceRevision{core->epoch, 7}));
}

}  // namespace
}  // namespace morix::broker
