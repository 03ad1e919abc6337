// Detached threads with a stack of their own size, and moving a thread onto
// the caller's CPU and back.
#include "broker_worker/threads_internal.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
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

size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Counts the bodies destroyed, to tell a body dropped unrun from one leaked.
struct Tally {
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  std::atomic<size_t> stack{0};
};

struct Body {
  Tally* tally;
  explicit Body(Tally* t) : tally(t) {}
  Body(Body&& o) noexcept : tally(std::exchange(o.tally, nullptr)) {}
  ~Body() {
    if (tally) tally->dropped.fetch_add(1);
  }
  void operator()() {
    tally->stack.store(OwnStackSize());
    tally->ran.fetch_add(1);
  }
};

bool Settled(Tally& t, int bodies) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.dropped.load() < bodies && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return t.dropped.load() == bodies;
}

TEST(StartDetachedThread, GivesTheThreadTheStackAskedFor) {
  const size_t cases[] = {size_t{256} << 10, size_t{1} << 20};
  for (size_t asked : cases) {
    Tally t;
    ASSERT_TRUE(StartDetachedThread("morix-test", Body(&t), asked));
    ASSERT_TRUE(Settled(t, 1));
    EXPECT_EQ(t.ran.load(), 1);
    // glibc may hand out a free stack of up to four times the size asked.
    EXPECT_GE(t.stack.load(), asked);
    EXPECT_LE(t.stack.load(), 4 * asked);
  }
  Tally t;
  ASSERT_TRUE(StartDetachedThread("morix-test", Body(&t)));  // the process default
  ASSERT_TRUE(Settled(t, 1));
  EXPECT_GT(t.stack.load(), size_t{1} << 20);
}

TEST(StartDetachedThread, AStackTooSmallToStartOnDropsTheBodyUnrun) {
  Tally t;
  EXPECT_FALSE(StartDetachedThread("morix-test", Body(&t), 1));
  EXPECT_EQ(t.dropped.load(), 1);
  EXPECT_EQ(t.ran.load(), 0);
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
