/*
 * Turns journal events into canonical JSON and back, and computes the digest that chains one entry
 * to the next. Encoding checks an event's rules before writing any byte, whereas reading checks
 * only the JSON form, so a caller that needs the rules kept must not rely on a successful read.
 * The digest covers the event bytes exactly as given, together with the sequence, the previous
 * digest and the checkpoint digest.
 */
#include "broker/journal/event.h"

#include <array>

#include "broker/sources/record_fields.h"
#include "broker/sources/record_json.h"
#include "common/digest.h"
#include "common/json_writer.h"
#include "protocol/reader.h"

namespace morix::journal {
namespace {

// The order must follow the values of EventOperation, because AsOperation casts a name's index
// straight to the enum.
constexpr EnumNames<EventOperation, 5> kOperationNames{
    {"initialize", "resume", "replace_source", "set_edge", "admit_proposal"}};

constexpr std::string_view kEntryTag = "morix.broker-journal.v1";

bool EntriesFit(EventOperation op, size_t n) {
  switch (op) {
    case EventOperation::kInitialize:
    case EventOperation::kResume:
      return n == 0;
    case EventOperation::kReplaceSource:
    case EventOperation::kAdmitProposal:
      return n == 1;
    case EventOperation::kSetEdge:
      return n == 1 || n == 2;
  }
  // Reached only by a value outside the enumeration, which no count fits.
  return false;
}

BrokerStatus CheckEvent(const Event& e) {
  if (!IsLowerHex64(e.epoch)) return BrokerError::kIntegrity;
  // The loop below walks `expected` alone, so this size comparison is what catches an extra name
  // in `resulting`.
  if (e.expected.size() > 2 || e.resulting.size() != e.expected.size()) return BrokerError::kIntegrity;
  if (!EntriesFit(e.operation, e.expected.size())) return BrokerError::kIntegrity;
  for (const auto& [name, want] : e.expected) {
    auto got = e.resulting.find(name);
    if (got == e.resulting.end()) return BrokerError::kIntegrity;
    if (want.epoch != e.epoch || got->second.epoch != e.epoch) return BrokerError::kIntegrity;
    // A version may stay or rise by one: 7 may become 7 or 8, not 9 or 6. The UINT64_MAX test
    // comes first because adding one there wraps to 0, which would let a version fall from the
    // maximum to 0.
    if (got->second.version != want.version &&
        (want.version == UINT64_MAX || got->second.version != want.version + 1)) {
      return BrokerError::kIntegrity;
    }
  }
  return {};
}

// Fills from the last byte back, so 258 becomes six zero bytes, then 1, then 2, whatever the byte
// order of the host.
void PutBigEndian(uint64_t v, char* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// The operation is a plain string naming one of the five; the object form
// of an enumeration is not taken here.
struct AsOperation {
  template <class In>
  static bool Read(In in, EventOperation& out) {
    std::string name;
    if (!in.Text(name)) return false;
    for (size_t i = 0; i < kOperationNames.names.size(); ++i) {
      if (kOperationNames.names[i] == name) {
        out = static_cast<EventOperation>(i);
        return true;
      }
    }
    return false;
  }
};

constexpr auto kEventFields =
    Fields<Event>(Field<&Event::operation, AsOperation>("operation"), Field<&Event::epoch>("epoch"),
                  Field<&Event::expected, broker::AsRevisionMap>("expected"),
                  Field<&Event::resulting, broker::AsRevisionMap>("resulting"));

}  // namespace

std::string_view EventOperationName(EventOperation op) { return kOperationNames.Name(op); }

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

BrokerResult<std::string> EncodeEvent(const Event& event) {
  MORIX_TRY(CheckEvent(event));
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("operation").String(EventOperationName(event.operation)).Key("epoch").String(event.epoch);
  w.Key("expected");
  broker::WriteRevisionMapJson(w, event.expected);
  w.Key("resulting");
  broker::WriteRevisionMapJson(w, event.resulting);
  w.EndObject();
  // Measured on the finished text, so exactly `kMaxEventBytes` still passes.
  if (out.size() > kMaxEventBytes) return BrokerError::kQuota;
  return out;
}

BrokerResult<std::string> JournalEntryDigest(uint64_t sequence, std::string_view previous,
                                             std::string_view checkpoint_digest, std::string_view event) {
  char seq[8];
  char len[8];
  PutBigEndian(sequence, seq);
  PutBigEndian(event.size(), len);
  Sha256 h;
  h.Update(kEntryTag);
  // The explicit length is needed: built from the literal alone, the view would stop at the zero
  // byte and be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(std::string_view(seq, 8));
  h.Update(previous);
  h.Update(checkpoint_digest);
  // Hashed ahead of the event, so the input itself says where the variable-length event ends.
  h.Update(std::string_view(len, 8));
  h.Update(event);
  auto d = h.Final();
  if (!d) return BrokerError::kIntegrity;
  return ToHex(*d);
}

// Holds the parser and its input buffer together, so that one EventReader can serve many reads;
// each Read overwrites the buffer, so concurrent reads need separate readers.
struct EventReader::Impl {
  protocol::EnvelopeReader<kEventFields> reader;
  protocol::PaddedBuffer buffer;
};

EventReader::EventReader() : impl_(std::make_unique<Impl>()) {}
EventReader::~EventReader() = default;

std::optional<Event> EventReader::Read(std::string_view bytes) {
  impl_->buffer.assign(bytes);
  return impl_->reader.Read(impl_->buffer);
}

std::optional<Event> ReadEvent(std::string_view bytes) {
  EventReader reader;
  return reader.Read(bytes);
}

}  // namespace morix::journal
