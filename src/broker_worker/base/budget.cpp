/*
 * Enforces byte and unit limits: budgets by an atomic check and add, frame buffers by refusing or
 * cutting back writes.
 */
#include "broker_worker/base/budget.h"

#include <limits>

namespace morix::runtime {

bool UsageBudget::TryAdd(uint64_t n) {
  uint64_t seen = used_.load(std::memory_order_acquire);
  for (;;) {
    if (n > std::numeric_limits<uint64_t>::max() - seen || seen + n > limit_) return false;
    // A failed exchange reloads `seen`, so the limit is checked again against the current total.
    if (used_.compare_exchange_weak(seen, seen + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

std::optional<BudgetReservation> Reserve(const std::shared_ptr<UsageBudget>& budget, uint64_t n) {
  if (!budget->TryAdd(n)) return std::nullopt;
  return BudgetReservation(budget, n);
}

bool FrameBuffer::Write(std::string_view bytes) {
  // Raw writes can pass the limit, where the unsigned subtraction would wrap.
  size_t room = bytes_.size() >= limit_ ? 0 : limit_ - bytes_.size();
  if (bytes.size() > room) {
    overflow_ = true;
    return false;
  }
  bytes_.append(bytes);
  return true;
}

bool FrameBuffer::CheckAfterRawWrite(size_t mark) {
  if (bytes_.size() <= limit_) return true;
  bytes_.resize(mark);
  overflow_ = true;
  return false;
}

}  // namespace morix::runtime
