// The broker's clocks and random source, behind one interface so that tests
// can stand exactly on an edge (lease end == now) and make the random source
// fail, without sleeping.
//
//   Env& env = SystemEnv();
//   BrokerResult<MonoTime> lease_end = DeadlineAfterMs(env, spec.lease_ms);
//   BrokerResult<std::string> secret = env.RandomHexToken();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "broker_worker/base/error.h"

namespace morix::runtime {

// An instant of the monotonic clock; compared only with other readings of it.
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

class Env {
 public:
  virtual ~Env() = default;
  // The monotonic clock now.
  virtual MonoTime Now() = 0;
  // Wall-clock milliseconds since 1970 (whole seconds times 1000 plus the
  // milliseconds of the nanoseconds, truncated), or Unavailable before 1970
  // or past 64 bits.
  virtual BrokerResult<uint64_t> NowUnixMs() = 0;
  // 32 bytes of the system's random source as 64 lowercase hex digits, high
  // nibble first, or Unavailable. Never a partial token.
  virtual BrokerResult<std::string> RandomHexToken() = 0;
};

// The real clocks and getrandom. Safe to call from any thread.
Env& SystemEnv();

// `at` plus `ms` milliseconds, or InvalidInput when the instant cannot be
// represented.
BrokerResult<MonoTime> AddMs(MonoTime at, uint64_t ms);

// The monotonic clock now plus `ms`, or InvalidInput.
inline BrokerResult<MonoTime> DeadlineAfterMs(Env& env, uint64_t ms) { return AddMs(env.Now(), ms); }

// Whole microseconds of a duration as the envelopes write them: negative
// gives 0, and 9007199254740991 or more gives 9007199254740991.
uint64_t DurationMicros(MonoClock::duration d);

}  // namespace morix::runtime
