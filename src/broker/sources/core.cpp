/*
 * Builds an empty broker core and reads or recounts parts of its source registry. NewBrokerCore
 * tests the limits and the domain first, then draws the random epoch and moves it with a new graph
 * into the core. CurrentSourceRevision puts that epoch into each revision it returns, which ties
 * the revision to the core it came from.
 */
#include "broker/sources/core.h"

#include "common/rules.h"

namespace morix::broker {
namespace {

bool InRange(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; }

// Both ends of a range pass: max_agents accepts 1 and 128 and refuses 0 and 129.
BrokerStatus CheckRetentionLimits(const BrokerLimits& l) {
  if (!InRange(l.max_agents, 1, 128)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_sources, 1, 100000)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_tickets, 1, 65536)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_proposals, 1, 65536)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_retained_bytes, 1024, 1073741824)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_provenance_bytes, 1024, 268435456)) return BrokerError::kInvalidInput;
  if (!InRange(l.max_relation_bytes, 1024, 268435456)) return BrokerError::kInvalidInput;
  return {};
}

}  // namespace

BrokerResult<BrokerCore> NewBrokerCore(Env& env, std::string domain, const GraphLimits& graph_limits,
                                       const BrokerLimits& limits) {
  MORIX_TRY(CheckRetentionLimits(limits));
  // The graph's own checks, made here so that no epoch is drawn for a core
  // that could not be built.
  if (!IsDomain(domain)) return BrokerError::kInvalidInput;
  const GraphLimits& g = graph_limits;
  if (g.max_documents == 0 || g.max_document_bytes == 0 || g.max_total_bytes == 0 ||
      g.max_edges_per_document == 0 || g.max_edges == 0) {
    return BrokerError::kInvalidInput;
  }
  BrokerResult<std::string> epoch = env.RandomHexToken();
  if (!epoch) return epoch.error();
  Result<ContextGraph> graph = ContextGraph::Create(std::move(domain), graph_limits);
  if (!graph) return graph.error();
  return BrokerCore(env, std::move(*epoch), std::move(*graph), limits);
}

void RecountProvenanceBytes(BrokerCore& core) {
  uint64_t total = 0;
  for (const auto& [name, entry] : core.sources) total += entry.provenance_bytes;
  // Summed from zero and then assigned, so a repeated call gives the same total and an empty
  // registry gives 0.
  core.provenance_bytes = total;
}

SourceRevision CurrentSourceRevision(const BrokerCore& core, std::string_view source) {
  auto it = core.sources.find(source);
  // An entry at version 3 yields (epoch, 3); an unknown name yields (epoch, 0), distinct from a
  // new entry, which starts at 1.
  return SourceRevision{core.epoch, it == core.sources.end() ? 0 : it->second.version};
}

}  // namespace morix::broker
