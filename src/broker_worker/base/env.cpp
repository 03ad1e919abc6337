/*
 * Reads the system clocks, draws random tokens and does the time arithmetic that goes with them.
 * Callers share one process-wide object through the Env interface, while the arithmetic works on
 * its arguments alone. A failed clock or random read comes back as Unavailable, with no partial
 * value.
 */
#include "broker_worker/base/env.h"

#include <time.h>

#include <openssl/crypto.h>

#include <limits>

#include "common/digest.h"
#include "common/seed.h"

namespace morix::runtime {
namespace {

constexpr uint64_t kMaxDurationMicros = 9007199254740991;

class SystemEnvironment final : public Env {
 public:
  MonoTime Now() override { return MonoClock::now(); }

  BrokerResult<uint64_t> NowUnixMs() override {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return BrokerError::kUnavailable;
    auto secs = static_cast<uint64_t>(ts.tv_sec);
    uint64_t ms = static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // Tests whether secs * 1000 + ms fits without computing it, since unsigned overflow would wrap
    // to a small, plausible time.
    if (secs > (std::numeric_limits<uint64_t>::max() - ms) / 1000) return BrokerError::kUnavailable;
    return secs * 1000 + ms;
  }

  BrokerResult<std::string> RandomHexToken() override {
    uint8_t bytes[32];
    if (!FillRandom(bytes)) {
      // A failed fill may still have written some bytes, so the buffer is wiped on this path too.
      OPENSSL_cleanse(bytes, sizeof bytes);
      return BrokerError::kUnavailable;
    }
    std::string token = ToHex(bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return token;
  }
};

}  // namespace

Env& SystemEnv() {
  static SystemEnvironment env;
  return env;
}

BrokerResult<MonoTime> AddMs(MonoTime at, uint64_t ms) {
  using Rep = MonoClock::duration::rep;
  constexpr uint64_t kPerMs = 1000000;  // nanoseconds
  static_assert(std::is_same_v<MonoClock::duration::period, std::nano>);
  Rep base = at.time_since_epoch().count();
  Rep room = std::numeric_limits<Rep>::max() - base;
  // The division rounds down, so the multiplication below cannot overflow: with 5,500,000 ns of
  // room, 5 ms passes and 6 ms is refused.
  if (room < 0 || ms > static_cast<uint64_t>(room) / kPerMs) return BrokerError::kInvalidInput;
  return at + MonoClock::duration(static_cast<Rep>(ms * kPerMs));
}

uint64_t DurationMicros(MonoClock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // The cast truncates toward zero, so 1999 ns gives 1 and -500 ns gives 0.
  if (us <= 0) return 0;
  auto u = static_cast<uint64_t>(us);
  return u >= kMaxDurationMicros ? kMaxDurationMicros : u;
}

}  // namespace morix::runtime
