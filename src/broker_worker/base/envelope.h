// The response envelope: every answer of the broker, to the host and to an
// agent, in one fixed byte form (members in order, never sorted; the result
// value inside is a value tree, so its keys come out sorted).
//
//   std::optional<std::string> bytes = EncodeResponseEnvelope(7, Outcome::Error(BrokerErrorCode::kQuota, false),
//                                                             0, 0, kAgentReplyBound);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "broker_worker/base/budget.h"
#include "broker_worker/base/error.h"
#include "common/value.h"

namespace morix::runtime {

// Bounds of a whole envelope, newline not counted.
inline constexpr size_t kHostReplyBound = 67108863;
inline constexpr size_t kAgentReplyBound = 8388608;

struct Outcome {
  static Outcome Ok(Value result) { return Outcome{true, std::move(result), BrokerErrorCode::kInvalidInput, false}; }
  static Outcome Error(BrokerErrorCode code, bool dispatched) { return Outcome{false, Value(), code, dispatched}; }

  bool ok;
  Value result;          // ok
  BrokerErrorCode code;  // error
  bool dispatched;       // error: the command ran and failed
};

// The envelope's bytes, or nothing when they would pass `bound` (the
// "frame limit"; partial bytes are dropped). Both timings are written as
// given; callers cap them with DurationMicros.
std::optional<std::string> EncodeResponseEnvelope(uint32_t id, const Outcome& outcome, uint64_t queue_us,
                                                  uint64_t service_us, size_t bound);

// The error envelope of a request refused before it was queued: dispatched
// false, both timings 0, no reservation. Nothing only if it cannot be
// encoded (the transport error; it is at most 201 bytes).
std::optional<ReplyPayload> EncodeErrorResponse(uint32_t id, BrokerErrorCode code);

}  // namespace morix::runtime
