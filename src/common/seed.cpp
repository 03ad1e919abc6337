/*
 * Draws random bytes from getrandom, looping because a call may deliver fewer than asked, and
 * makes hash seeds from them or, on failure, from clocks, an address and a counter.
 */
#include "common/seed.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>

#include "common/table_hash.h"

namespace morix {

bool FillRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // Flags 0: wait until the kernel's generator is ready.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of 0 ends here too, so the loop cannot spin without progress.
      return false;
    }
  }
  return true;
}

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (FillRandom(std::span(reinterpret_cast<unsigned char*>(&seed), sizeof seed))) return seed;
  // Shared by all calls, so two within one clock tick still differ.
  static std::atomic<uint64_t> counter{0};
  const auto mono = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto here = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter));
  return HashKey(mono ^ HashKey(wall, here), counter.fetch_add(1) + 1);
}

}  // namespace morix
