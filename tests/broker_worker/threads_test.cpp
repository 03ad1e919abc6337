// Moving a thread onto the caller's CPU and back.
#include "broker_worker/threads_internal.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace morix::runtime {
namespace {

cpu_set_t AffinityOf(pthread_t t) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(t, sizeof set, &set), 0);
  return set;
}

bool SameSet(const cpu_set_t& a, pthread_t t) {
  cpu_set_t b = AffinityOf(t);
  return CPU_EQUAL(&a, &b);
}

TEST(CpuFollower, FollowsTheCallersCpuAndGivesBackTheCallersSet) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  {
    CpuFollower f(other.native_handle());
    f.Release();  // nothing to give back yet
    EXPECT_TRUE(SameSet(own, other.native_handle()));
    for (int round = 0; round < 3; ++round) {
      int before = sched_getcpu();
      f.Follow();
      int after = sched_getcpu();
      cpu_set_t pinned = AffinityOf(other.native_handle());
      EXPECT_EQ(CPU_COUNT(&pinned), 1);
      // The caller may itself have moved meanwhile; when it stayed, that is the CPU.
      if (before == after) {
        EXPECT_TRUE(CPU_ISSET(static_cast<size_t>(before), &pinned));
      }
      f.Release();
      EXPECT_TRUE(SameSet(own, other.native_handle()));
    }
    f.Follow();
  }  // the destructor gives the set back as well
  EXPECT_TRUE(SameSet(own, other.native_handle()));
  stop = true;
  other.join();
}

}  // namespace
}  // namespace morix::runtime
