// A broker Env for tests: the clocks stand still until the test moves them,
// and the random source yields counted tokens or fails on request.
//
//   ManualEnv env;
//   env.Advance(std::chrono::milliseconds(200));
//   env.fail_random = true;
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "broker_worker/base/env.h"

namespace morix::runtime {

class ManualEnv final : public Env {
 public:
  MonoTime now = MonoTime(std::chrono::hours(1));
  uint64_t unix_ms = 1700000000000;
  bool fail_random = false;
  bool fail_wall_clock = false;
  uint64_t tokens_drawn = 0;

  MonoTime Now() override { return now; }
  BrokerResult<uint64_t> NowUnixMs() override {
    if (fail_wall_clock) return BrokerError::kUnavailable;
    return unix_ms;
  }
  // Distinct, valid tokens: the count in hex, padded to 64 digits.
  BrokerResult<std::string> RandomHexToken() override {
    if (fail_random) return BrokerError::kUnavailable;
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(++tokens_drawn));
    return std::string(buf, 64);
  }

  // Moves both clocks forward together.
  void Advance(std::chrono::milliseconds d) {
    now += d;
    unix_ms += static_cast<uint64_t>(d.count());
  }
};

}  // namespace morix::runtime
