// Capturing a checkpoint: the broker core's sources, documents, links and
// edge owners copied into a sealed envelope within the store's size limit,
// stamped with the wall clock, freshness deadlines kept as the time left.
//
//   BrokerResult<Envelope> e = CaptureCheckpoint(core, options.max_checkpoint_bytes);
//   BrokerResult<std::string> digest = EncodeCoreCheckpoint(core, limit, store_buffer);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/journal/checkpoint.h"
#include "broker/journal/document_parts_internal.h"
#include "broker/sources/core.h"

namespace morix::journal {

// The image of one registry entry at the monotonic instant `now`:
// `remaining_ms` none without a deadline, 0 once it has passed, else the
// whole milliseconds left (at most 2^64 - 1).
SourceImage SourceEntryToImage(std::string_view name, const broker::SourceEntry& entry, runtime::MonoTime now);

// A State that refers into the core for what is large (documents, links),
// written by the same writer as a State. Valid while the core is unchanged.
struct CoreStateView {
  std::string_view domain;
  std::string_view prior_epoch;
  uint64_t captured_at_ms = 0;
  uint64_t graph_revision = 0;
  std::vector<SourceImage> sources;
  std::vector<std::reference_wrapper<const Document>> documents;
  const EdgeIndex& edges;
  std::vector<std::pair<std::string_view, std::string_view>> edge_owners;
  // When set, the documents' JSON written ahead on other threads.
  DocumentParts* parts = nullptr;
};

template <class W>
void WriteStateDocuments(W& w, const CoreStateView& s) {
  if (!s.parts) {
    broker::WriteDocumentListJson(w, s.documents);
    return;
  }
  w.BeginArray();
  for (size_t i = 0; i < s.parts->size(); ++i) {
    std::string_view part = s.parts->Part(i);
    if (!part.empty()) w.Raw(part);
  }
  w.EndArray();
}

// The core's image, whose JSON form plus 1,024 is at most `limit`, so
// writing it under the same limit cannot fail on size. In order:
// InvalidInput for a limit outside 1..536,870,912; Quota when the document
// texts alone pass the limit (nothing is copied then); Unavailable when the
// wall clock cannot be read; Quota for the state or the envelope over the
// limit; Integrity should the digest fail. The core is not changed.
BrokerResult<Envelope> CaptureCheckpoint(const broker::BrokerCore& core, uint64_t limit);

// The capture written straight into `bytes` as the stored envelope, in one
// pass of the writer over the core: what CaptureCheckpoint and then
// EmitCheckpointEnvelope give, with the same errors, without the copy.
// Returns the plain SHA-256 of the bytes; `bytes` is left empty on failure.
BrokerResult<std::string> EncodeCoreCheckpoint(const broker::BrokerCore& core, uint64_t limit, std::string& bytes);

}  // namespace morix::journal
