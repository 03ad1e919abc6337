/*
 * Hands one reply from a sender to a receiver through a slot they share. The slot's mutex orders
 * delivery against either end leaving, so a payload is taken by the receiver, refused to the
 * sender or discarded by Drop. The settled flag lets a receiver look without the lock before it
 * sleeps.
 */
#include "broker_worker/base/reply_channel.h"

#include "broker_worker/base/spin.h"

namespace morix::runtime {

bool ReplySender::Send(ReplyPayload payload) {
  if (!slot_) return false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> lock(slot_->mu);
    if (!slot_->receiver_gone) {
      slot_->payload = std::move(payload);
      delivered = true;
    }
    // Set whether or not the payload was accepted: a sender has one use, and a second Send finds
    // no slot and returns false.
    slot_->sender_gone = true;
    slot_->settled.store(true, std::memory_order_release);
  }
  // Notified after unlocking, so the woken thread need not wait for the mutex. This end still
  // holds the slot, which keeps it alive through the call.
  slot_->cv.notify_all();
  slot_.reset();
  // On refusal `payload` dies here, releasing its reservation at once.
  return delivered;
}

void ReplySender::Close() {
  if (!slot_) return;
  {
    std::lock_guard<std::mutex> lock(slot_->mu);
    slot_->sender_gone = true;
    slot_->settled.store(true, std::memory_order_release);
  }
  slot_->cv.notify_all();
  slot_.reset();
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& o) noexcept {
  if (this != &o) {
    // Gives up the old slot first, so its sender is refused from then on.
    Drop();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

std::optional<ReplyPayload> ReplyReceiver::Wait() {
  if (!slot_) return std::nullopt;
  // Only a hint that may avoid a sleep; the answer is decided under the mutex below.
  SpinBriefly([&] { return !slot_->settled.load(std::memory_order_acquire); });
  std::unique_lock<std::mutex> lock(slot_->mu);
  slot_->cv.wait(lock, [&] { return slot_->payload.has_value() || slot_->sender_gone; });
  std::optional<ReplyPayload> out = std::move(slot_->payload);
  // A moved-from optional still has a value, so without the reset a second Wait would return an
  // emptied payload.
  slot_->payload.reset();
  return out;
}

ReplyWait ReplyReceiver::WaitFor(std::chrono::nanoseconds slice) {
  if (!slot_) return {ReplyWaitStatus::kClosed, std::nullopt};
  std::unique_lock<std::mutex> lock(slot_->mu);
  bool ready = slot_->cv.wait_for(lock, slice, [&] { return slot_->payload.has_value() || slot_->sender_gone; });
  if (!ready) return {ReplyWaitStatus::kTimeout, std::nullopt};
  // Send sets both the payload and sender_gone, so the payload decides: a closed channel is one
  // that ended without it.
  if (!slot_->payload) return {ReplyWaitStatus::kClosed, std::nullopt};
  ReplyWait out{ReplyWaitStatus::kReply, std::move(slot_->payload)};
  slot_->payload.reset();
  return out;
}

void ReplyReceiver::LookBriefly() const {
  if (!slot_) return;
  SpinBriefly([&] { return !slot_->settled.load(std::memory_order_acquire); });
}

void ReplyReceiver::Drop() {
  if (!slot_) return;
  std::optional<ReplyPayload> late;
  {
    std::lock_guard<std::mutex> lock(slot_->mu);
    // Set under the lock Send takes, so a racing payload is either already here to collect or
    // refused.
    slot_->receiver_gone = true;
    late = std::move(slot_->payload);
    slot_->payload.reset();
  }
  slot_.reset();
  // `late` dies outside the lock.
}

std::pair<ReplySender, ReplyReceiver> MakeReplyChannel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

}  // namespace morix::runtime
