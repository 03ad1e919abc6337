// Checkpoints: the complete image of the broker's sources, documents and
// links (`State`), its sealed form (`Envelope`), the one canonical writer
// that feeds a hash, a counter and a bounded buffer with the same bytes, and
// the strict loader of a stored checkpoint.
//
//   std::string bytes;
//   MORIX_TRY(EmitCheckpointEnvelope(envelope, bytes, options.max_checkpoint_bytes));
//   BrokerResult<Envelope> back = LoadCheckpoint(bytes, options.max_checkpoint_bytes);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/sources/record_json.h"
#include "broker/sources/records.h"
#include "broker/sources/retention.h"
#include "broker_worker/base/error.h"
#include "common/digest.h"
#include "common/records.h"
#include "graph/graph.h"

namespace morix::journal {

using runtime::BrokerError;
using runtime::BrokerResult;
using runtime::BrokerStatus;

inline constexpr std::string_view kCheckpointSchema = "morix.broker-checkpoint.v1";
// The largest `max_checkpoint_bytes` there is.
inline constexpr uint64_t kMaxCheckpointLimit = 536870912;

struct SourceImage {
  std::string source;
  uint64_t version = 0;
  broker::SourceProvenance provenance;
  std::optional<uint64_t> remaining_ms;  // none: the source has no freshness deadline
  bool operator==(const SourceImage&) const = default;
};

struct State {
  std::string domain;
  std::string prior_epoch;  // the epoch of the broker that captured it
  uint64_t captured_at_ms = 0;
  uint64_t graph_revision = 0;
  std::vector<SourceImage> sources;                // byte order of the names
  std::vector<Document> documents;                 // byte order of the ids
  EdgeIndex edges;                                 // the graph's link map, both ends of `contradicts`
  std::map<std::string, std::string> edge_owners;  // document id to owning source
  bool operator==(const State&) const = default;
};

struct Envelope {
  std::string schema;
  State state;
  std::string sha256;  // CheckpointStateDigest of `state`
  bool operator==(const Envelope&) const = default;
};

// --- The one writer ----------------------------------------------------------
//
// Written through any writer with JsonWriter's calls: broker::SinkJsonWriter
// over a hash, a counter or a bounded buffer.

template <class W>
void WriteSourceImage(W& w, const SourceImage& s) {
  w.BeginObject().Key("source").String(s.source).Key("version").U64(s.version).Key("provenance");
  broker::WriteProvenanceJson(w, s.provenance);
  w.Key("remaining_ms");
  if (s.remaining_ms) {
    w.U64(*s.remaining_ms);
  } else {
    w.Null();
  }
  w.EndObject();
}

template <class W>
void WriteStateDocuments(W& w, const State& s) {
  broker::WriteDocumentListJson(w, s.documents);
}

// `S` is a State or a view with members of the same names that refers into
// the broker core instead (CoreStateView): one writer for both.
template <class W, class S>
void WriteState(W& w, const S& s) {
  w.BeginObject().Key("domain").String(s.domain).Key("prior_epoch").String(s.prior_epoch);
  w.Key("captured_at_ms").U64(s.captured_at_ms).Key("graph_revision").U64(s.graph_revision);
  w.Key("sources").BeginArray();
  for (const SourceImage& image : s.sources) WriteSourceImage(w, image);
  w.EndArray().Key("documents");
  WriteStateDocuments(w, s);
  w.Key("edges").BeginObject();
  for (const auto& [id, set] : s.edges) {
    w.Key(id).BeginArray();
    for (const Edge& e : set) w.BeginArray().String(EdgeKindName(e.kind)).String(e.target).EndArray();
    w.EndArray();
  }
  w.EndObject().Key("edge_owners").BeginObject();
  for (const auto& [id, owner] : s.edge_owners) w.Key(id).String(owner);
  w.EndObject().EndObject();
}

template <class W>
void WriteEnvelope(W& w, const Envelope& e) {
  w.BeginObject().Key("schema").String(e.schema).Key("state");
  WriteState(w, e.state);
  w.Key("sha256").String(e.sha256).EndObject();
}

// --- Sinks -----------------------------------------------------------------

// SHA-256 behind a 16,384-byte write buffer: full buffers go to the hash,
// so the JSON is never held whole. Never refuses a write; a failure of the
// hash library shows at Finish.
class HashSink {
 public:
  static constexpr size_t kBufferBytes = 16384;
  HashSink();
  HashSink(const HashSink&) = delete;
  HashSink& operator=(const HashSink&) = delete;

  bool Write(std::string_view bytes);
  // The digest as 64 lowercase hex characters, or Integrity.
  BrokerResult<std::string> Finish();

 private:
  Sha256 hash_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

// A byte sink over a caller-owned vector with a limit. A write that would
// take the vector past the limit is refused and appends nothing; one that
// reaches the limit exactly passes.
class CheckpointBuffer {
 public:
  CheckpointBuffer(std::string& bytes, uint64_t limit) : bytes_(bytes), limit_(limit) {}
  bool Write(std::string_view bytes);

 private:
  std::string& bytes_;
  uint64_t limit_;
};

// --- Digests, encoding, loading ------------------------------------------

// SHA-256 of "morix.broker-checkpoint.v1", a zero byte and the state's JSON
// form, streamed; Integrity if the hash fails.
BrokerResult<std::string> CheckpointStateDigest(const State& state);

// Plain SHA-256 of stored bytes, no tag; Integrity if the hash fails.
BrokerResult<std::string> CheckpointBlobDigest(std::string_view bytes);

// Writes the envelope's JSON form into `bytes` (which callers pass empty)
// within `limit`: Quota after a refused write, `bytes` then emptied.
BrokerStatus EmitCheckpointEnvelope(const Envelope& envelope, std::string& bytes, uint64_t limit);

// The envelope's bytes in a new vector, or Quota.
BrokerResult<std::string> EncodeCheckpoint(const Envelope& envelope, uint64_t limit);

// Writes the state's (or the envelope's) JSON form into a retention
// counter; false as soon as the counter refuses.
bool CountCheckpointState(const State& state, broker::RetentionCounter& counter);
bool CountCheckpointEnvelope(const Envelope& envelope, broker::RetentionCounter& counter);

// A stored checkpoint back as an envelope, accepted only as the exact
// canonical bytes of what it parses to. In order: InvalidInput for a limit
// outside 1..536,870,912; Quota for a blob over `max_checkpoint_bytes`;
// Integrity when it does not parse with the checkpoint readers (the object
// or array form of every record, 127 levels at most, white space around),
// names another schema, or carries another state digest; Quota when its
// canonical form would pass the limit; Integrity when that form differs from
// the blob in any byte.
BrokerResult<Envelope> LoadCheckpoint(std::string_view blob, uint64_t max_checkpoint_bytes);

}  // namespace morix::journal
