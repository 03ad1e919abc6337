/*
 * Reads, writes and checks stored checkpoints, which are JSON envelopes holding a state and its
 * digest. One writer serves all output: the sink behind it decides whether the bytes are hashed,
 * counted, kept within a limit or compared with a stored blob. Loading parses the blob into
 * records, then writes those records again twice, first to check the digest and then to compare
 * with the blob byte for byte. A change to the written form therefore makes blobs stored in the
 * old form fail to load.
 */
#include "broker/journal/checkpoint.h"

#include <cstring>
#include <iterator>

#include "broker/journal/checkpoint_reader_internal.h"
#include "broker/sources/record_fields.h"
#include "protocol/reader.h"

namespace morix::journal {
namespace {

using broker::SinkJsonWriter;

// --- Readers ---------------------------------------------------------------

// [kind name, target]: exactly two elements, the kind a plain string.
struct AsEdge {
  template <class In>
  static bool Read(In in, Edge& out) {
    simdjson::dom::array arr;
    if (in.element().get_array().get(arr) != simdjson::SUCCESS || arr.size() != 2) return false;
    auto it = arr.begin();
    std::string_view kind;
    if ((*it).get_string().get(kind) != simdjson::SUCCESS) return false;
    bool known = false;
    // The position in the name table becomes the enum value, so a name at index 2 yields
    // static_cast<EdgeKind>(2). The table has to keep the order of the enum. An unknown name
    // refuses the edge.
    for (size_t i = 0; i < kEdgeKindNames.names.size() && !known; ++i) {
      if (kEdgeKindNames.names[i] == kind) {
        out.kind = static_cast<EdgeKind>(i);
        known = true;
      }
    }
    if (!known) return false;
    ++it;
    return In(*it).Text(out.target);
  }
};

// A pair given twice is held once.
struct AsEdgeSet {
  template <class In>
  static bool Read(In in, EdgeSet& out) {
    std::vector<Edge> list;
    if (!in.template List<AsEdge>(list)) return false;
    // Reading into a list first lets the set drop repeats and settle the order. Such input parses,
    // but LoadCheckpoint then refuses it, because writing the set again gives different bytes.
    out = EdgeSet(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    return true;
  }
};

// A key given twice keeps the later set.
struct AsEdgeIndex {
  template <class In>
  static bool Read(In in, EdgeIndex& out) {
    std::map<std::string, EdgeSet> read;
    if (!in.template Map<AsEdgeSet>(read)) return false;
    out = EdgeIndex(std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
  }
};

constexpr auto kSourceImageFields = Fields<SourceImage>(
    Field<&SourceImage::source>("source"), Field<&SourceImage::version>("version"),
    Field<&SourceImage::provenance, broker::AsSourceProvenance>("provenance"),
    Field<&SourceImage::remaining_ms>("remaining_ms", Mark::kOptional));

constexpr auto kStateFields = Fields<State>(
    Field<&State::domain>("domain"), Field<&State::prior_epoch>("prior_epoch"),
    Field<&State::captured_at_ms>("captured_at_ms"), Field<&State::graph_revision>("graph_revision"),
    Field<&State::sources, AsList<AsRecord<kSourceImageFields>>>("sources"),
    Field<&State::documents, broker::AsBrokerDocuments>("documents"),
    Field<&State::edges, AsEdgeIndex>("edges"), Field<&State::edge_owners, AsMap<AsText>>("edge_owners"));

constexpr auto kEnvelopeFields =
    Fields<Envelope>(Field<&Envelope::schema>("schema"), Field<&Envelope::state, AsRecord<kStateFields>>("state"),
                     Field<&Envelope::sha256>("sha256"));

// Compares what the writer produces with stored bytes as it goes, without
// building a copy. After the first difference it only counts, so a form
// longer than the limit is still told apart from one that merely differs.
class CompareSink {
 public:
  explicit CompareSink(std::string_view expected) : expected_(expected) {}
  // The length is tested before memcmp, which keeps the comparison inside the stored bytes. With
  // 10 expected bytes and 8 written, a piece of 3 would reach 11, so same_ turns false and
  // written_ still becomes 11. Returning true throughout keeps the writer going to the end of the
  // count.
  bool Write(std::string_view bytes) {
    if (same_) {
      same_ = written_ + bytes.size() <= expected_.size() &&
              std::memcmp(expected_.data() + written_, bytes.data(), bytes.size()) == 0;
    }
    written_ += bytes.size();
    return true;
  }
  uint64_t written() const { return written_; }
  // The length test catches output that matches but stops early, as when the blob has extra bytes
  // at its end.
  bool same() const { return same_ && written_ == expected_.size(); }

 private:
  std::string_view expected_;
  uint64_t written_ = 0;
  bool same_ = true;
};

bool LimitInRange(uint64_t limit) { return limit >= 1 && limit <= kMaxCheckpointLimit; }

}  // namespace

// --- Sinks -------------------------------------------------------------------

HashSink::HashSink() : buffer_(kBufferBytes) {}

bool HashSink::Write(std::string_view bytes) {
  // Whatever is buffered is hashed before a piece that does not fit beside it, which keeps the
  // bytes in order. With 10 bytes of room left, a piece of 20 empties the buffer and then lies at
  // its start, leaving used_ at 20. A piece as large as the buffer is hashed directly without
  // copying.
  if (used_ + bytes.size() > kBufferBytes) {
    hash_.Update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }
  if (bytes.size() >= kBufferBytes) {
    hash_.Update(bytes);
    return true;
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return true;
}

BrokerResult<std::string> HashSink::Finish() {
  hash_.Update(std::string_view(buffer_.data(), used_));
  used_ = 0;
  auto d = hash_.Final();
  if (!d) return BrokerError::kIntegrity;
  return ToHex(*d);
}

bool CheckpointBuffer::Write(std::string_view bytes) {
  // The subtraction is unsigned, so a buffer already over the limit is given room 0 instead of a
  // huge number. At limit 100 with 90 bytes held, a piece of 11 is refused whole and nothing of it
  // is appended.
  uint64_t room = bytes_.size() > limit_ ? 0 : limit_ - bytes_.size();
  if (bytes.size() > room) return false;
  bytes_.append(bytes);
  return true;
}

// --- Digests and encoding ------------------------------------------------------

BrokerResult<std::string> CheckpointStateDigest(const State& state) {
  HashSink sink;
  sink.Write(kCheckpointSchema);
  // The zero byte separates the schema name from the state. EncodeCoreCheckpoint hashes the same
  // prefix in both of its paths, and all must agree or its checkpoints would not load.
  sink.Write(std::string_view("\0", 1));
  SinkJsonWriter<HashSink> w(sink);
  WriteState(w, state);
  // The hash sink accepts every piece, so a failure here is not one of size and is reported as
  // Integrity.
  if (!w.ok()) return BrokerError::kIntegrity;
  return sink.Finish();
}

// Covers the whole blob with no prefix, so it differs from the state digest kept inside the
// envelope.
BrokerResult<std::string> CheckpointBlobDigest(std::string_view bytes) {
  auto d = Sha256Hex(bytes);
  if (!d) return BrokerError::kIntegrity;
  return std::move(*d);
}

BrokerStatus EmitCheckpointEnvelope(const Envelope& envelope, std::string& bytes, uint64_t limit) {
  CheckpointBuffer buffer(bytes, limit);
  SinkJsonWriter<CheckpointBuffer> w(buffer);
  WriteEnvelope(w, envelope);
  if (!w.ok()) {
    // Part of the envelope may already be in the buffer, so it is emptied to keep a cut-off form
    // from being stored.
    bytes.clear();
    return BrokerError::kQuota;
  }
  return {};
}

BrokerResult<std::string> EncodeCheckpoint(const Envelope& envelope, uint64_t limit) {
  std::string bytes;
  MORIX_TRY(EmitCheckpointEnvelope(envelope, bytes, limit));
  return bytes;
}

std::optional<Envelope> ReadCheckpointEnvelope(std::string_view blob) {
  protocol::PaddedBuffer buffer;
  // The parser reads past the end of its input, so the blob is copied into a buffer with padding.
  buffer.assign(blob);
  protocol::EnvelopeReader<kEnvelopeFields> reader;
  return reader.Read(buffer);
}

bool CountCheckpointState(const State& state, broker::RetentionCounter& counter) {
  SinkJsonWriter<broker::RetentionCounter> w(counter);
  WriteState(w, state);
  return w.ok();
}

bool CountCheckpointEnvelope(const Envelope& envelope, broker::RetentionCounter& counter) {
  SinkJsonWriter<broker::RetentionCounter> w(counter);
  WriteEnvelope(w, envelope);
  return w.ok();
}

// Checks run from cheap to costly: limit, blob size, parsing, schema, digest, then the exact
// bytes. The limit and size checks come before parsing, so an oversized blob is never copied or
// parsed.
BrokerResult<Envelope> LoadCheckpoint(std::string_view blob, uint64_t max_checkpoint_bytes) {
  if (!LimitInRange(max_checkpoint_bytes)) return BrokerError::kInvalidInput;
  if (blob.size() > max_checkpoint_bytes) return BrokerError::kQuota;

  std::optional<Envelope> read = ReadCheckpointEnvelope(blob);
  if (!read) return BrokerError::kIntegrity;
  Envelope envelope = std::move(*read);
  // The digest below is taken with the constant schema name and not the one that was read, so it
  // would not notice a different name here.
  if (envelope.schema != kCheckpointSchema) return BrokerError::kIntegrity;

  auto digest = CheckpointStateDigest(envelope.state);
  if (!digest) return digest.error();
  // This digest is of the state as written again, not of the stored bytes, so differences in form
  // can still pass it.
  if (*digest != envelope.sha256) return BrokerError::kIntegrity;

  // Only the exact canonical encoding loads: whatever the readers accept
  // beyond it (array forms, white space, other key orders, escapes, repeats)
  // is refused here.
  CompareSink compare(blob);
  SinkJsonWriter<CompareSink> w(compare);
  WriteEnvelope(w, envelope);
  // Tested before same() because the canonical form can be longer than the blob it came from. A
  // blob of 90 bytes that writes out as 110 under a limit of 100 gives Quota; at 95 it would give
  // Integrity.
  if (compare.written() > max_checkpoint_bytes) return BrokerError::kQuota;
  if (!compare.same()) return BrokerError::kIntegrity;
  return envelope;
}

}  // namespace morix::journal
