// BrokerShared: everything the broker's threads share (the budgets, the
// admission lock with its state, the per-grant connection budgets under
// their own lock, the wake counter and the closing flag), and the replies
// that run on the owner thread. Every thread holds it through a shared_ptr.
//
//   auto shared = std::make_shared<BrokerShared>(SystemEnv(), transport, queues, epoch);
//   SignalShutdown(*shared);              // the one way closing begins
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "broker_worker/base/admission.h"
#include "broker_worker/base/budget.h"
#include "broker_worker/base/config.h"
#include "broker_worker/base/envelope.h"
#include "broker_worker/base/env.h"

namespace morix::runtime {

int MakeOwnerPollFd();

class BrokerShared {
 public:
  BrokerShared(Env& clock_env, const TransportLimits& limits, const QueueLimits& queues, std::string epoch)
      : env(clock_env),
        inbound(UsageBudget::New(limits.max_inbound_bytes)),
        outbound(UsageBudget::New(limits.max_outbound_bytes)),
        connections(UsageBudget::New(limits.max_connections)),
        admission(std::move(epoch), queues),
        transport(limits),
        host_wait_ms(queues.max_wait_ms),
        owner_poll_fd(MakeOwnerPollFd()) {}
  BrokerShared(const BrokerShared&) = delete;
  BrokerShared& operator=(const BrokerShared&) = delete;
  ~BrokerShared();

  Env& env;
  const std::shared_ptr<UsageBudget> inbound;
  const std::shared_ptr<UsageBudget> outbound;
  const std::shared_ptr<UsageBudget> connections;

  // Guards `admission` and every write of `closing`. The owner sleeps on
  // `owner_wake` with it.
  std::mutex admission_mutex;
  AdmissionState admission;
  std::condition_variable owner_wake;

  // Guards `connection_budgets`; never held together with the admission lock.
  std::mutex connection_budget_mutex;
  std::map<std::string, std::weak_ptr<UsageBudget>, std::less<>> connection_budgets;

  const TransportLimits transport;
  const uint64_t host_wait_ms;

  std::atomic<uint32_t> wake_counter{0};
  // Raised by AlertOwner; a sleeping owner wakes for it and looks briefly.
  std::atomic<uint32_t> owner_alerts{0};
  std::atomic<bool> closing{false};

  // The host's output when it is a pipe, else -1. Set by the host thread
  // before it queues its first job (the admission lock orders the two); the
  // owner then writes short host replies there itself.
  int host_reply_pipe = -1;

  // An eventfd (-1 when none could be made) that wakes the owner while it
  // waits in poll for a host line instead of on `owner_wake`; every waker
  // writes to it while `owner_polls` is set. The owner sets that flag under
  // the admission lock before it looks at the queues one last time, so a
  // submitter (who queues under the lock and wakes after it) sees the flag
  // whenever the owner's look missed its job. Closed with the last holder.
  const int owner_poll_fd;
  std::atomic<bool> owner_polls{false};
};

// Sets the closing flag and wakes every waiter, under the admission lock.
// Idempotent; never call it with the admission lock held.
void SignalShutdown(BrokerShared& shared);

// Raises the wake counter and wakes the owner; called after a job was queued
// and the admission lock released.
void WakeOwner(BrokerShared& shared);

// A hint that a job is about to be submitted (its request body is in):
// a sleeping owner wakes now and looks for it briefly, so its wake-up
// overlaps the parse and the queueing instead of following them. A lost
// hint costs only that overlap; WakeOwner still follows the submit.
void AlertOwner(BrokerShared& shared);

// Encodes a run job's answer within its side's bound (the host's 67108863
// bytes, an agent's 8388608 with an outbound reservation of its exact
// length) and sends it. A reply that cannot be encoded, reserved or received
// is dropped; the reply channel is closed in every case. With
// `host_reply_pipe` set, a host reply is sent as the part of its line (line
// feed included) still to write: when the line is at most PIPE_BUF bytes and
// the pipe has room it is written here and sent empty, so the host is
// answered without waiting for the host thread to wake, and no write here
// can block; otherwise it is sent whole.
void DeliverJobReply(BrokerShared& shared, JobRequest request, const Outcome& outcome, uint64_t queue_us,
                     uint64_t service_us);
// The payload DeliverJobReply sends, built (and, for a host reply, written
// where it can be) but not sent: nothing when it cannot be encoded or
// reserved. A host payload left empty was written whole.
std::optional<ReplyPayload> BuildJobReply(BrokerShared& shared, const JobRequest& request, const Outcome& outcome,
                                          uint64_t queue_us, uint64_t service_us);

// Answers a job that is not run (Expired, Cancelled, Closed): dispatched
// false, its real queue wait, service 0. Takes no lock, so it may run with
// the admission lock held.
void ReplyJobError(BrokerShared& shared, TakenJob job, BrokerErrorCode code);

// One unit of the grant's connection budget (created at the first
// connection, gone with the last), or nothing when it is full.
std::optional<BudgetReservation> AcquireAgentConnectionSlot(BrokerShared& shared, std::string_view grant_id);

}  // namespace morix::runtime
