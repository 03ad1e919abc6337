// A one-shot channel for one reply payload between the owner thread and the
// thread waiting for the reply. A send never waits; a send to a receiver
// that is gone fails and drops the payload at once (releasing its outbound
// reservation); a receiver learns when the sender went away without sending.
//
//   auto [tx, rx] = MakeReplyChannel();
//   // owner:  tx.Send(std::move(payload));   (or just drop tx)
//   // waiter: ReplyWait w = rx.WaitFor(std::chrono::milliseconds(10));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "broker_worker/base/budget.h"

namespace morix::runtime {

namespace detail {
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ReplyPayload> payload;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::atomic<bool> settled{false};  // sender_gone, readable without the lock
};
}  // namespace detail

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      Close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { Close(); }

  // Hands the payload over and closes the sending end. False when the
  // receiver is gone (or the payload was already sent); the payload is then
  // dropped here.
  bool Send(ReplyPayload payload);
  // Closes without sending; the receiver then sees kClosed.
  void Close();

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

enum class ReplyWaitStatus { kReply, kClosed, kTimeout };

struct ReplyWait {
  ReplyWaitStatus status;
  std::optional<ReplyPayload> payload;  // with kReply
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { Drop(); }

  // Waits without a limit: the payload, or nothing when the sender closed.
  std::optional<ReplyPayload> Wait();
  // Waits at most `slice`.
  ReplyWait WaitFor(std::chrono::nanoseconds slice);
  // Looks for the sender to settle for at most kSpinBeforeSleep without
  // sleeping, for a reply due within microseconds; WaitFor still decides.
  void LookBriefly() const;
  // Gives up: a later send fails, and a payload already here is dropped.
  void Drop();

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> MakeReplyChannel();

}  // namespace morix::runtime
