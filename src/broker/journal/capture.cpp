#include "broker/journal/capture.h"

#include <chrono>

namespace morix::journal {

SourceImage SourceEntryToImage(std::string_view name, const broker::SourceEntry& entry, runtime::MonoTime now) {
  SourceImage image;
  image.source = std::string(name);
  image.version = entry.version;
  image.provenance = entry.provenance;
  if (entry.fresh_until) {
    if (*entry.fresh_until <= now) {
      image.remaining_ms = 0;
    } else {
      // Milliseconds of the nanoseconds left, the remainder dropped.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*entry.fresh_until - now).count();
      image.remaining_ms = static_cast<uint64_t>(left);
    }
  }
  return image;
}

BrokerResult<Envelope> CaptureCheckpoint(const broker::BrokerCore& core, uint64_t limit) {
  if (limit < 1 || limit > kMaxCheckpointLimit) return BrokerError::kInvalidInput;
  const ContextGraph& graph = core.graph;
  // Refused before anything is copied: the texts alone are a lower bound of
  // the JSON form.
  if (graph.total_text_bytes() > limit) return BrokerError::kQuota;
  auto captured_at = core.env().NowUnixMs();
  if (!captured_at) return BrokerError::kUnavailable;
  const runtime::MonoTime now = core.env().Now();

  Envelope envelope;
  envelope.schema = std::string(kCheckpointSchema);
  State& state = envelope.state;
  state.domain = graph.name();
  state.prior_epoch = core.epoch;
  state.captured_at_ms = *captured_at;
  state.graph_revision = graph.revision();
  state.sources.reserve(core.sources.size());
  for (const auto& [name, entry] : core.sources) state.sources.push_back(SourceEntryToImage(name, entry, now));
  state.documents.reserve(graph.document_count());
  for (const auto& [id, node] : graph.documents()) state.documents.push_back(node->document());
  state.edges = graph.edges();
  for (const auto& [id, owner] : core.edge_owners) state.edge_owners.emplace_hint(state.edge_owners.end(), id, owner.owner);

  broker::RetentionCounter state_count(limit);
  if (!CountCheckpointState(state, state_count)) return BrokerError::kQuota;
  auto digest = CheckpointStateDigest(state);
  if (!digest) return digest.error();
  envelope.sha256 = std::move(*digest);
  broker::RetentionCounter envelope_count(limit);
  if (!CountCheckpointEnvelope(envelope, envelope_count)) return BrokerError::kQuota;
  return envelope;
}

}  // namespace morix::journal
