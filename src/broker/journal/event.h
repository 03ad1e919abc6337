// Journal events: what one entry of the hash-chained journal records, its
// validity rules, its canonical bytes, the entry digest that chains it, and
// the strict reader of stored event bytes.
//
//   Event e{EventOperation::kInitialize, core.epoch, {}, {}};
//   BrokerResult<std::string> bytes = EncodeEvent(e);   // 130 bytes
//   BrokerResult<std::string> d = JournalEntryDigest(1, kChainStart, checkpoint_digest, *bytes);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/sources/records.h"
#include "broker_worker/base/error.h"

namespace morix::journal {

using runtime::BrokerError;
using runtime::BrokerResult;
using runtime::BrokerStatus;

enum class EventOperation : uint8_t {
  kInitialize = 0,
  kResume = 1,
  kReplaceSource = 2,
  kSetEdge = 3,
  kAdmitProposal = 4,
};

// "initialize", "resume", "replace_source", "set_edge", "admit_proposal".
std::string_view EventOperationName(EventOperation op);

struct Event {
  EventOperation operation = EventOperation::kInitialize;
  std::string epoch;
  broker::RevisionMap expected;
  broker::RevisionMap resulting;
  bool operator==(const Event&) const = default;
};

inline constexpr size_t kMaxEventBytes = 32768;
// The `previous` of the first entry a database ever holds, and the anchor
// digest while nothing was trimmed.
inline constexpr std::string_view kChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Whether `s` is 64 characters of 0-9 and a-f.
bool IsLowerHex64(std::string_view s);

// The canonical bytes of a valid event: Integrity when a validity rule
// fails (checked in order: the epoch, the map sizes, the count for the
// operation, then per expected entry the same name in `resulting`, both
// epochs and a version kept or raised by one), Quota over 32,768 bytes.
BrokerResult<std::string> EncodeEvent(const Event& event);

// SHA-256 over "morix.broker-journal.v1", a zero byte, the sequence as 8
// big-endian bytes, the two digest texts as they are, the event's length as
// 8 big-endian bytes and the event bytes; 64 lowercase hex characters, or
// Integrity should the hash library fail.
BrokerResult<std::string> JournalEntryDigest(uint64_t sequence, std::string_view previous,
                                             std::string_view checkpoint_digest, std::string_view event);

// Parses stored bytes into an event without checking its rules: one JSON
// value (white space around it), an object of exactly the four members in
// any order or an array of the four values. Nothing on failure.
std::optional<Event> ReadEvent(std::string_view bytes);

// ReadEvent with one parser reused across many events.
class EventReader {
 public:
  EventReader();
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  std::optional<Event> Read(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morix::journal
