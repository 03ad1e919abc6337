// A short look before a thread sleeps on a condition variable: the next
// request or reply of a busy peer often comes within tens of microseconds,
// and waking a sleeping thread costs about as much again. Only a hint: the
// caller still waits on its predicate under its lock afterwards, so an idle
// broker blocks as before.
//
//   SpinBriefly([&] { return !slot.settled.load(std::memory_order_acquire); });
#pragma once

#include <chrono>

namespace morix::runtime {

inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// Returns when `still_waiting()` is false or kSpinBeforeSleep has passed.
template <typename Pred>
void SpinBriefly(Pred still_waiting) {
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (still_waiting() && std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace morix::runtime
