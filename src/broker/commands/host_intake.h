// The host's standard input, read by one thread at a time: the host thread
// as a rule, and the owner while it would otherwise sleep. A host reply the
// owner wrote to the host pipe itself passes reading to the owner, so while
// the host sends one line after another's reply, each line is read, parsed,
// queued, run and answered on the owner alone, with no hand-off between
// threads. The owner passes reading back as soon as it has other work, at
// every end and every refusal, and for any reply it could not write itself;
// then the host thread goes on from the step it is handed.
//
//   HostIntake intake(reader, parser, 0);          // before the owner starts
//   HostStep step = AdmitHostLine(shared, parser, line);   // either thread
//   HostStep next = intake.AwaitReading();         // host thread, after each reply
//   intake.OwnerWait(shared, lock);                // owner, instead of sleeping
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "broker/commands/host_request.h"
#include "broker_worker/base/reply_channel.h"
#include "broker_worker/base/shared.h"
#include "protocol/line_io.h"

namespace morix::broker {

// What became of one host line, or what the host thread is to do next.
struct HostStep {
  enum class Kind {
    kRead,       // read the next line
    kTransport,  // unreadable line, or the broker is closing: end, no reply
    kRefused,    // refused at admission: write `refusal`
    kQueued,     // queued: relay the reply `receiver` gets
  };
  Kind kind = Kind::kRead;
  bool close = false;  // the line's command is close
  std::optional<runtime::ReplyPayload> refusal;
  runtime::ReplyReceiver receiver;
};

// Reads the line's request and admits it into the host queue under the
// admission lock: kTransport when the line does not read or the broker is
// closing, kRefused (Quota) when the host queue has no room for it, else
// kQueued. Wakes nobody.
HostStep AdmitHostLine(runtime::BrokerShared& shared, HostRequestReader& parser, const protocol::PaddedBuffer& line);

// Lines up to this long may be read by the owner; a longer one, still
// coming in, goes to the host thread, which streams it without the copy.
inline constexpr size_t kOwnerLineBytes = 1 << 20;

class HostIntake {
 public:
  // `reader` and `parser` are the host channel's, on `in_fd`; both outlive
  // the owner.
  HostIntake(protocol::LineReader& reader, HostRequestReader& parser, int in_fd)
      : reader_(reader), parser_(parser), in_fd_(in_fd) {}
  HostIntake(const HostIntake&) = delete;
  HostIntake& operator=(const HostIntake&) = delete;

  // Host thread, after it got a reply (or wrote a refusal): waits while the
  // owner reads and returns what it is handed, kRead when it reads itself.
  HostStep AwaitReading();

  // Owner, with the admission lock held, when no job is queued and closing
  // is not set: true when it read a line (queued, or handed to the host
  // thread) or was woken, having waited for either in poll with the lock
  // released; false at once when it does not read the host's input.
  bool OwnerWait(runtime::BrokerShared& shared, std::unique_lock<std::mutex>& lock);
  // Owner, before it runs a job: passes reading back when it holds it with
  // no host line in flight (the job is an agent's, and host lines must be
  // read meanwhile).
  void OwnerBusy();
  // Owner: sends a host job's reply (nothing: closes the channel) and
  // settles who reads next. `close`: the line's command is close.
  void SendHostReply(runtime::BrokerShared& shared, runtime::ReplySender& sender,
                     std::optional<runtime::ReplyPayload> payload, bool close);
  // Owner, as it stops (after the drain): passes reading back for good.
  void OwnerEnds();

 private:
  void HandBack(HostStep step);

  protocol::LineReader& reader_;
  HostRequestReader& parser_;
  const int in_fd_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool owner_reads_ = false;          // guarded by mu_
  std::optional<HostStep> handed_;    // guarded by mu_
  bool ended_ = false;                // owner only
  std::optional<HostStep> in_flight_;  // owner only: its own queued line
  protocol::PaddedBuffer line_;        // owner only
};

}  // namespace morix::broker
