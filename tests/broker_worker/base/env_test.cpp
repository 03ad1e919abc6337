/*
 * Checks the system environment's random tokens and wall clock, and the arithmetic that turns a
 * start time plus milliseconds into a deadline and a duration into whole microseconds. Results at
 * the edges of the clock's range are checked as closely as ordinary ones.
 */
#include "broker_worker/base/env.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "common/rules.h"

namespace morix::runtime {
namespace {

using std::chrono::nanoseconds;

TEST(Env, TokensAreDistinctHex64) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto t = SystemEnv().RandomHexToken();
    ASSERT_TRUE(t);
    EXPECT_TRUE(IsHex64(*t)) << *t;
    seen.insert(*t);
  }
  // The set drops repeats, so a size of 64 means no two draws gave the same token.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Env, DeadlinesCarryMillisecondsIntoNanoseconds) {
  MonoTime at(nanoseconds(5));
  auto d = AddMs(at, 1500);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->time_since_epoch(), nanoseconds(1500000005));
  EXPECT_EQ(*AddMs(at, 0), at);
  // An instant past the clock's range cannot be made.
  EXPECT_EQ(AddMs(at, std::numeric_limits<uint64_t>::max()).error(), BrokerError::kInvalidInput);
  // This leaves 999999 ns of room, one short of a millisecond, so adding 1 ms must fail. One
  // nanosecond earlier the sum lands exactly on the clock's maximum and is still allowed.
  MonoTime near_end(MonoClock::duration::max() - nanoseconds(999999));
  EXPECT_EQ(AddMs(near_end, 1).error(), BrokerError::kInvalidInput);
  EXPECT_TRUE(AddMs(near_end - nanoseconds(1), 1));
}

TEST(Env, WallClockIsAfter2020) {
  auto ms = SystemEnv().NowUnixMs();
  ASSERT_TRUE(ms);
  EXPECT_GT(*ms, 1577836800000u);
}

TEST(Env, DurationsAreWholeMicrosecondsCapped) {
  // A negative duration becomes 0 rather than wrapping to a huge unsigned value.
  EXPECT_EQ(DurationMicros(nanoseconds(-5)), 0u);
  EXPECT_EQ(DurationMicros(nanoseconds(1999)), 1u);
  EXPECT_EQ(DurationMicros(std::chrono::seconds(2) + nanoseconds(3500)), 2000003u);
  EXPECT_EQ(DurationMicros(std::chrono::microseconds(9007199254740990)), 9007199254740990u);
  EXPECT_EQ(DurationMicros(std::chrono::microseconds(9007199254740991)), 9007199254740991u);
  EXPECT_EQ(DurationMicros(MonoClock::duration::max()), 9007199254740991u);
}

}  // namespace
}  // namespace morix::runtime
