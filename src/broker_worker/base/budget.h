// Usage budgets and frame buffers: what bounds the bytes and connections the
// broker's threads hold at once, and every encoded frame while it is written.
//
//   auto inbound = UsageBudget::New(limits.max_inbound_bytes);
//   std::optional<BudgetReservation> r = Reserve(inbound, length);
//   if (!r) return;            // refused; nothing changed
//   ...                        // the units return when `r` is dropped
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morix::runtime {

// A counter with a fixed limit, shared by every thread holding a handle.
// Reservations and releases are lock-free.
class UsageBudget {
 public:
  explicit UsageBudget(uint64_t limit) : limit_(limit) {}
  UsageBudget(const UsageBudget&) = delete;
  UsageBudget& operator=(const UsageBudget&) = delete;

  static std::shared_ptr<UsageBudget> New(uint64_t limit) { return std::make_shared<UsageBudget>(limit); }

  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_acquire); }

  // Adds `n` to used unless that overflows or passes the limit (a total equal
  // to the limit is allowed). Prefer Reserve(), which hands back a release.
  bool TryAdd(uint64_t n);
  void Subtract(uint64_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The one way units are held: dropping the reservation gives them back, on
// every path, exactly once.
class BudgetReservation {
 public:
  BudgetReservation(std::shared_ptr<UsageBudget> budget, uint64_t amount)
      : budget_(std::move(budget)), amount_(amount) {}
  BudgetReservation(BudgetReservation&& o) noexcept : budget_(std::move(o.budget_)), amount_(o.amount_) {}
  BudgetReservation& operator=(BudgetReservation&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::move(o.budget_);
      amount_ = o.amount_;
    }
    return *this;
  }
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  ~BudgetReservation() { Release(); }

  uint64_t amount() const { return budget_ ? amount_ : 0; }

 private:
  void Release() {
    if (budget_) budget_->Subtract(amount_);
    budget_.reset();
  }

  std::shared_ptr<UsageBudget> budget_;
  uint64_t amount_;
};

// Reserves `n` units, or nothing when the budget refuses.
std::optional<BudgetReservation> Reserve(const std::shared_ptr<UsageBudget>& budget, uint64_t n);

// One encoded response envelope (no newline) and, for an agent's reply, the
// outbound reservation of exactly its length.
struct ReplyPayload {
  std::string bytes;
  std::optional<BudgetReservation> reservation;
};

// A byte buffer that refuses to grow past its limit. A refused write appends
// nothing and sets the overflow flag ("frame limit").
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t limit) : limit_(limit) {}

  bool Write(std::string_view bytes);
  // For writers that append to the string themselves (a value tree): checks
  // the length afterwards and, past the limit, cuts the bytes back to `mark`
  // and fails like Write.
  std::string& raw() { return bytes_; }
  bool CheckAfterRawWrite(size_t mark);

  bool overflow() const { return overflow_; }
  size_t size() const { return bytes_.size(); }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  size_t limit_;
  bool overflow_ = false;
};

}  // namespace morix::runtime
