#include "broker/journal/capture.h"

#include <chrono>

#include <optional>

#include "broker/journal/background_hash_internal.h"
#include "broker/sources/sink_writer.h"

namespace morix::journal {
namespace {

using broker::RetentionCounter;
using broker::SinkJsonWriter;

// Everything the capture reads, after the limit, size and clock checks.
BrokerResult<CoreStateView> ViewOf(const broker::BrokerCore& core, uint64_t limit) {
  if (limit < 1 || limit > kMaxCheckpointLimit) return BrokerError::kInvalidInput;
  const ContextGraph& graph = core.graph;
  // Refused before anything is read: the texts alone are a lower bound of
  // the JSON form.
  if (graph.total_text_bytes() > limit) return BrokerError::kQuota;
  auto captured_at = core.env().NowUnixMs();
  if (!captured_at) return BrokerError::kUnavailable;
  const runtime::MonoTime now = core.env().Now();

  CoreStateView view{graph.name(), core.epoch, *captured_at, graph.revision(), {}, {}, graph.edges(), {}};
  view.sources.reserve(core.sources.size());
  for (const auto& [name, entry] : core.sources) view.sources.push_back(SourceEntryToImage(name, entry, now));
  view.documents.reserve(graph.document_count());
  for (const auto& [id, node] : graph.documents()) view.documents.push_back(std::cref(node->document()));
  view.edge_owners.reserve(core.edge_owners.size());
  for (const auto& [id, owner] : core.edge_owners) view.edge_owners.emplace_back(id, owner.owner);
  return view;
}

// From this much document text on, the two digests are taken on threads of
// their own while the writer goes on; below it a thread costs more than it
// saves.
constexpr uint64_t kBackgroundHashBytes = 1 << 20;
// How often the writer tells the hashing threads how far it is.
constexpr size_t kPublishEvery = 256 << 10;
// Then the documents are written ahead in this many runs on this many
// threads, so the writer can put the first runs in while later ones are
// still written.
constexpr size_t kDocumentRuns = 32;
constexpr size_t kDocumentThreads = 4;

// The envelope's bytes as one writer produces them: every byte counted
// against the limit (1,024 plus the envelope), the state's bytes also on
// their own, all kept in the bounded buffer, and either hashed here (the
// state's) or published to the hashing threads.
class EnvelopeSink {
 public:
  EnvelopeSink(std::string& bytes, uint64_t limit)
      : bytes_(bytes), buffer_(bytes, limit), envelope_count_(limit), state_count_(limit) {}

  void HashStateHere() {
    state_hash_.emplace();
    state_hash_->Write(kCheckpointSchema);
    state_hash_->Write(std::string_view("\0", 1));
  }
  void PublishTo(BackgroundHash* a, BackgroundHash* b) {
    readers_[0] = a;
    readers_[1] = b;
  }
  void StartState() { in_state_ = true; }
  void EndState() {
    in_state_ = false;
    Publish();
  }
  BrokerResult<std::string> StateDigest() { return state_hash_->Finish(); }

  bool Write(std::string_view piece) {
    if (in_state_) {
      if (!state_count_.Write(piece)) return false;
      if (state_hash_) state_hash_->Write(piece);
    }
    if (!envelope_count_.Write(piece) || !buffer_.Write(piece)) return false;
    if (readers_[0] && bytes_.size() - published_ >= kPublishEvery) Publish();
    return true;
  }
  void Publish() {
    published_ = bytes_.size();
    for (BackgroundHash* r : readers_) {
      if (r) r->Publish(published_);
    }
  }

 private:
  std::string& bytes_;
  CheckpointBuffer buffer_;
  RetentionCounter envelope_count_;
  RetentionCounter state_count_;
  std::optional<HashSink> state_hash_;
  BackgroundHash* readers_[2] = {nullptr, nullptr};
  size_t published_ = 0;
  bool in_state_ = false;
};

}  // namespace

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
  auto view = ViewOf(core, limit);
  if (!view) return view.error();
  Envelope envelope;
  envelope.schema = std::string(kCheckpointSchema);
  State& state = envelope.state;
  state.domain = std::string(view->domain);
  state.prior_epoch = std::string(view->prior_epoch);
  state.captured_at_ms = view->captured_at_ms;
  state.graph_revision = view->graph_revision;
  state.sources = std::move(view->sources);
  state.documents.assign(view->documents.begin(), view->documents.end());
  state.edges = view->edges;
  for (const auto& [id, owner] : view->edge_owners) state.edge_owners.emplace_hint(state.edge_owners.end(), id, owner);

  RetentionCounter state_count(limit);
  if (!CountCheckpointState(state, state_count)) return BrokerError::kQuota;
  auto digest = CheckpointStateDigest(state);
  if (!digest) return digest.error();
  envelope.sha256 = std::move(*digest);
  RetentionCounter envelope_count(limit);
  if (!CountCheckpointEnvelope(envelope, envelope_count)) return BrokerError::kQuota;
  return envelope;
}

BrokerResult<std::string> EncodeCoreCheckpoint(const broker::BrokerCore& core, uint64_t limit, std::string& bytes) {
  bytes.clear();
  auto view = ViewOf(core, limit);
  if (!view) return view.error();
  EnvelopeSink sink(bytes, limit);
  SinkJsonWriter<EnvelopeSink> w(sink);
  w.BeginObject().Key("schema").String(kCheckpointSchema).Key("state");
  const size_t state_begin = bytes.size();

  std::optional<BackgroundHash> state_hash, blob_hash;
  std::optional<DocumentParts> parts;
  if (core.graph.total_text_bytes() >= kBackgroundHashBytes) {
    parts.emplace(view->documents, kDocumentRuns, kDocumentThreads);
    view->parts = &*parts;
    // The bytes may not move while the threads read them: the buffer never
    // holds more than the limit.
    bytes.reserve(limit);
    state_hash.emplace(std::string(kCheckpointSchema) + '\0', bytes.data(), state_begin);
    blob_hash.emplace(std::string_view(), bytes.data(), 0);
    sink.PublishTo(&*state_hash, &*blob_hash);
  } else {
    sink.HashStateHere();
  }

  sink.StartState();
  WriteState(w, *view);
  sink.EndState();
  const size_t state_end = bytes.size();
  auto digest = w.ok() ? (state_hash ? state_hash->Finish(state_end) : sink.StateDigest())
                       : BrokerResult<std::string>(BrokerError::kQuota);
  if (digest) w.Key("sha256").String(*digest).EndObject();
  if (digest && !w.ok()) digest = BrokerError::kQuota;
  BrokerResult<std::string> blob = digest;
  if (digest) {
    sink.Publish();
    blob = blob_hash ? blob_hash->Finish(bytes.size()) : CheckpointBlobDigest(bytes);
  }
  if (!blob) bytes.clear();
  return blob;
}

}  // namespace morix::journal
