/*
 * Rebuilds a running core from a decoded checkpoint, checking each record before it is installed.
 * Sources come first because dependencies, documents and edge owners all refer to them; documents
 * follow, then links, then the owners counted from those links. Everything is built in a local
 * core, so a failure at any step discards the partial result and the caller's core stays as it
 * was.
 */
#include "broker/journal/restore.h"

#include <algorithm>
#include <set>
#include <vector>

#include "broker/journal/event.h"
#include "broker/sources/grants.h"
#include "broker/sources/provenance.h"
#include "broker/sources/replace.h"

namespace morix::journal {
namespace {

using broker::BrokerCore;
using broker::SourceEntry;

// A source restored from its image, its dependencies re-stamped.
BrokerResult<SourceEntry> RestoreSource(BrokerCore& core, const SourceImage& image, const std::string& prior_epoch,
                                        uint64_t now_ms, uint64_t elapsed_ms, uint64_t& provenance_total) {
  const broker::SourceProvenance& stored = image.provenance;
  if (!broker::IsValidLabelText(stored.authority) || !broker::IsValidLabelText(stored.upstream_revision)) {
    return BrokerError::kIntegrity;
  }
  if (stored.derived_from.size() > broker::kMaxDependencies) return BrokerError::kIntegrity;
  // The absolute expiry and the time left at capture come as a pair; the deadline below needs
  // both.
  if (stored.valid_until_ms.has_value() != image.remaining_ms.has_value()) return BrokerError::kIntegrity;
  if (stored.valid_until_ms && *stored.valid_until_ms <= stored.observed_at_ms) return BrokerError::kIntegrity;

  SourceEntry entry;
  entry.provenance = stored;
  entry.version = image.version;
  // Holds views into the entry's own dependency names. The loop changes only revisions, so the
  // views stay valid.
  std::set<std::string_view> seen;
  for (broker::SourceDependency& d : entry.provenance.derived_from) {
    MORIX_TRY(broker::CheckLabelText(d.source));
    if (d.source == image.source) return BrokerError::kIntegrity;
    if (!seen.insert(d.source).second) return BrokerError::kIntegrity;
    if (d.revision.epoch != prior_epoch) return BrokerError::kIntegrity;
    if (d.revision.version == 0) return BrokerError::kIntegrity;
    // Re-stamped only after the comparison with the prior epoch; in the other order a stored
    // dependency would fail that check.
    d.revision.epoch = core.epoch;
  }
  auto size = broker::MeasureProvenance(image.source, entry.provenance);
  if (!size) return size.error();
  entry.provenance_bytes = *size;
  // The first test keeps the sum in the second from wrapping around. The running total spans all
  // sources, so the budget applies to them together.
  if (*size > UINT64_MAX - provenance_total || provenance_total + *size > core.limits.max_provenance_bytes) {
    return BrokerError::kQuota;
  }
  provenance_total += *size;

  if (stored.valid_until_ms) {
    // Takes the shorter of two estimates, so a wall clock that moved cannot lengthen freshness.
    // With an expiry of 10000, capture at 4000, 5000 left and now 7000, the clock gives 3000 and
    // the remainder 5000 - 3000 = 2000, so the deadline is 2000 ms ahead. Either estimate stops at
    // 0 when its time has run out, which yields a deadline of now.
    uint64_t by_clock = *stored.valid_until_ms > now_ms ? *stored.valid_until_ms - now_ms : 0;
    uint64_t by_remaining = *image.remaining_ms > elapsed_ms ? *image.remaining_ms - elapsed_ms : 0;
    auto deadline = runtime::AddMs(core.env().Now(), std::min(by_clock, by_remaining));
    if (!deadline) return BrokerError::kUnavailable;
    entry.fresh_until = *deadline;
  }
  return entry;
}

// Each link once (a contradicts pair from its lesser end), each end owned
// by a restored source that, for a document still in the graph, is the
// document's own.
BrokerStatus RestoreEdgeOwners(BrokerCore& core, const State& state) {
  uint64_t total = 0;
  for (const auto& [key, set] : state.edges) {
    for (const Edge& edge : set) {
      // The pair is listed under both ends, and counting both would double each end's total. For a
      // contradicts b, the entry under a counts and the one under b is skipped.
      if (edge.kind == EdgeKind::kContradicts && std::string_view(key) > std::string_view(edge.target)) continue;
      for (const std::string& end : {key, edge.target}) {
        auto named = state.edge_owners.find(end);
        if (named == state.edge_owners.end()) return BrokerError::kIntegrity;
        const std::string& owner = named->second;
        if (core.sources.find(owner) == core.sources.end()) return BrokerError::kIntegrity;
        // An end whose document is no longer in the graph passes here; its stored owner is then
        // the only record of the source.
        if (const DocumentNode* doc = core.graph.Find(end); doc && doc->source() != owner) {
          return BrokerError::kIntegrity;
        }
        auto held = core.edge_owners.find(end);
        // An end's name is measured and charged once, at its first link; later links only raise
        // the count. If a links to b and to c, a ends with a count of 2 and is charged once, while
        // b and c have 1 each.
        if (held != core.edge_owners.end()) {
          if (held->second.edge_count == UINT64_MAX) return BrokerError::kQuota;
          ++held->second.edge_count;
          continue;
        }
        auto size = broker::MeasureRelation(end, owner);
        if (!size) return size.error();
        if (*size > UINT64_MAX - total || total + *size > core.limits.max_relation_bytes) return BrokerError::kQuota;
        total += *size;
        core.edge_owners.emplace(end, broker::EdgeOwner{owner, 1, *size});
      }
    }
  }
  // An owner entry that no link uses.
  if (core.edge_owners.size() != state.edge_owners.size()) return BrokerError::kIntegrity;
  return {};
}

}  // namespace

// Releases sources in dependency order: those without dependencies first, then each source once
// its last dependency is released. Members of a cycle wait on each other and are never released,
// so the count falls short. A dependency on a name outside the map has the same effect. The views
// point into the map, which must not change during the call.
BrokerStatus CheckDerivationAcyclic(const broker::KeyedMap<SourceEntry>& sources) {
  std::map<std::string_view, size_t> waiting;  // source -> dependencies not yet released
  std::map<std::string_view, std::vector<std::string_view>> dependents;
  std::vector<std::string_view> released;
  for (const auto& [name, entry] : sources) {
    waiting[name] = entry.provenance.derived_from.size();
    for (const broker::SourceDependency& d : entry.provenance.derived_from) dependents[d.source].push_back(name);
    if (entry.provenance.derived_from.empty()) released.push_back(name);
  }
  size_t count = 0;
  while (!released.empty()) {
    std::string_view s = released.back();
    released.pop_back();
    ++count;
    auto it = dependents.find(s);
    if (it == dependents.end()) continue;
    for (std::string_view d : it->second) {
      // A source with two dependencies goes from 2 to 1 to 0 and is queued once, at 0.
      if (--waiting[d] == 0) released.push_back(d);
    }
  }
  return count == sources.size() ? BrokerStatus() : BrokerStatus(BrokerError::kIntegrity);
}

BrokerResult<BrokerCore> RestoreBrokerCore(runtime::Env& env, std::string domain, const GraphLimits& graph_limits,
                                           const runtime::BrokerLimits& broker_limits, const Envelope& envelope) {
  const State& state = envelope.state;
  auto made = broker::NewBrokerCore(env, std::move(domain), graph_limits, broker_limits);
  if (!made) return made.error();
  BrokerCore core = std::move(*made);

  auto now_ms = env.NowUnixMs();
  if (!now_ms) return BrokerError::kUnavailable;
  // This also keeps the unsigned subtraction below from wrapping.
  if (*now_ms < state.captured_at_ms) return BrokerError::kStale;
  const uint64_t elapsed_ms = *now_ms - state.captured_at_ms;
  if (state.domain != core.graph.name()) return BrokerError::kIntegrity;
  if (!IsLowerHex64(state.prior_epoch)) return BrokerError::kIntegrity;
  if (state.sources.size() > broker_limits.max_sources || state.documents.size() > graph_limits.max_documents) {
    return BrokerError::kIntegrity;
  }
  if (state.graph_revision == 0 && (!state.documents.empty() || !state.edges.empty())) {
    return BrokerError::kIntegrity;
  }

  uint64_t provenance_total = 0;
  for (const SourceImage& image : state.sources) {
    MORIX_TRY(broker::CheckLabelText(image.source));
    if (image.version == 0) return BrokerError::kIntegrity;
    if (core.sources.find(image.source) != core.sources.end()) return BrokerError::kIntegrity;
    auto entry = RestoreSource(core, image, state.prior_epoch, *now_ms, elapsed_ms, provenance_total);
    if (!entry) return entry.error();
    core.sources.emplace(image.source, std::move(*entry));
  }
  // A dependency may lag behind its source (freshness then says Stale), but
  // never name a version the source never reached.
  for (const auto& [name, entry] : core.sources) {
    // A second pass, since a source may be listed before the one it depends on. A dependency on
    // version 3 of a source now at 5 passes; one on version 6 is refused.
    for (const broker::SourceDependency& d : entry.provenance.derived_from) {
      auto dep = core.sources.find(d.source);
      if (dep == core.sources.end() || dep->second.version < d.revision.version) return BrokerError::kIntegrity;
    }
  }
  MORIX_TRY(CheckDerivationAcyclic(core.sources));
  broker::RecountProvenanceBytes(core);

  for (const Document& doc : state.documents) {
    if (core.sources.find(doc.source) == core.sources.end()) return BrokerError::kIntegrity;
    if (core.graph.Contains(doc.id)) return BrokerError::kIntegrity;
    auto stored = core.graph.Upsert(doc);
    if (!stored) return stored.error();
  }
  // Links go in after the documents, and their owners last, because the owner check looks up each
  // end's document in the graph.
  MORIX_TRY(core.graph.RestoreEdges(state.edges));
  MORIX_TRY(RestoreEdgeOwners(core, state));
  // Installing the documents advanced the counter; the stored value holds.
  core.graph.SetRevision(state.graph_revision);
  return core;
}

}  // namespace morix::journal
