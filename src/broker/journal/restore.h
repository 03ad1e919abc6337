// Restoring the broker core from a loaded checkpoint: a new core under a new
// epoch holding the stored sources with their versions, the stored
// documents, links, edge owners and graph revision. Nothing in the
// checkpoint is trusted: every record is checked again against the rules of
// the running system and the limits of the current `init`.
//
//   BrokerResult<BrokerCore> core = RestoreBrokerCore(env, domain, graph_limits, limits, *envelope);
#pragma once

#include <string>

#include "broker/journal/checkpoint.h"
#include "broker/sources/core.h"

namespace morix::journal {

// Success when the `derived_from` links among the restored sources form no
// cycle; Integrity otherwise. Iterative, so a long chain costs no stack.
BrokerStatus CheckDerivationAcyclic(const broker::KeyedMap<broker::SourceEntry>& sources);

// Versions persist, epochs do not: each source keeps its stored version,
// every dependency revision must carry the stored `prior_epoch` and is
// re-stamped with the new one; freshness deadlines are rebuilt from the time
// left at capture less the wall-clock time since, never past what
// `valid_until_ms` allows; edge owners and their counts are rebuilt from the
// links. Grants, views, tickets, proposals and transactions start empty.
// The first failure, in order: NewBrokerCore's error; Unavailable for an
// unreadable wall clock; Stale for a clock before the capture; Integrity for
// another domain, a bad prior epoch, more sources or documents than the
// limits, or revision 0 with content; then per source InvalidInput for a
// bad name, Integrity for a broken record rule, InvalidInput for a bad
// dependency name, Quota for a provenance over its size or the budget,
// Unavailable for a deadline that cannot be held; Integrity for a
// dependency on a missing or older source or a cycle; per document
// Integrity for an unrestored source or a repeated id, then the graph's
// refusal; the links' refusal; Integrity or Quota for the edge owners.
BrokerResult<broker::BrokerCore> RestoreBrokerCore(runtime::Env& env, std::string domain,
                                                   const GraphLimits& graph_limits,
                                                   const runtime::BrokerLimits& broker_limits,
                                                   const Envelope& envelope);

}  // namespace morix::journal
