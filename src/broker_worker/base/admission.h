// The admission state between the threads that receive requests and the one
// owner thread that runs them: the host queue, the transport grants with one
// job queue each, the turn ring of grants with waiting work, and the fair
// choice of the next job. Every operation here runs with the admission lock
// held by its caller, changes only the state it is given, and never waits.
//
//   BrokerResult<JobStatusHandle> s = SubmitAgentJob(state, env, credential, std::move(request), length, wait_ms);
//   std::optional<NextJob> next = TakeNextJob(state, env);   // owner, same lock
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_worker/base/config.h"
#include "broker_worker/base/env.h"
#include "broker_worker/base/error.h"
#include "broker_worker/base/grant_keys.h"
#include "broker_worker/base/reply_channel.h"

namespace morix::runtime {

// A job's status, shared by its queue entry and its waiting side. It only
// moves forward (queued -> dispatched -> finished, or queued -> abandoned)
// and only by compare-and-swap, so of the owner's queued->dispatched and the
// waiter's queued->abandoned exactly one wins.
enum class JobState : uint8_t { kQueued = 0, kDispatched = 1, kFinished = 2, kAbandoned = 3 };

class JobStatus {
 public:
  JobState Load() const { return static_cast<JobState>(state_.load(std::memory_order_acquire)); }
  bool Change(JobState from, JobState to) {
    auto expected = static_cast<uint8_t>(from);
    return state_.compare_exchange_strong(expected, static_cast<uint8_t>(to), std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint8_t> state_{static_cast<uint8_t>(JobState::kQueued)};
};
using JobStatusHandle = std::shared_ptr<JobStatus>;

// What the owner runs: a host command, or an agent command with its
// connection's credential. The command layer defines the two kinds;
// admission keeps them unchanged and reads nothing of them.
class JobPayload {
 public:
  virtual ~JobPayload() = default;
};

// The part of a job that travels on to the owner and to the reply.
struct JobRequest {
  ReplySender reply;
  uint32_t id = 0;
  bool host = false;
  std::unique_ptr<JobPayload> payload;
};

struct QueuedJob {
  JobRequest request;
  MonoTime enqueued;
  MonoTime deadline;  // the job may start only before this instant
  JobStatusHandle status;
  uint64_t bytes = 0;  // charged against the queue quotas
};

// A job taken off its queue. Dropping it moves a dispatched status to
// finished.
class TakenJob {
 public:
  TakenJob(JobRequest taken, MonoClock::duration waited, JobStatusHandle status)
      : request(std::move(taken)), queue_wait(waited), status_(std::move(status)) {}
  TakenJob(TakenJob&&) noexcept = default;
  TakenJob& operator=(TakenJob&&) noexcept;
  TakenJob(const TakenJob&) = delete;
  TakenJob& operator=(const TakenJob&) = delete;
  ~TakenJob() { Release(); }

  const JobStatusHandle& status() const { return status_; }

  JobRequest request;
  MonoClock::duration queue_wait;

 private:
  void Release();
  JobStatusHandle status_;
};

struct TransportGrant {
  std::string agent_key;
  std::deque<QueuedJob> queue;
  MonoTime lease_end;
  HmacKey key;
  uint64_t max_jobs = 0;
  uint64_t max_bytes = 0;
  uint64_t queued_bytes = 0;
};

struct AdmissionState {
  AdmissionState(std::string broker_epoch, QueueLimits queue_limits)
      : epoch(std::move(broker_epoch)), limits(queue_limits) {}

  std::string epoch;
  std::deque<std::string> turn_ring;  // grant ids with waiting jobs, each at most once
  std::deque<QueuedJob> host_queue;
  QueueLimits limits;
  std::map<std::string, TransportGrant> grants;  // by grant id
  uint64_t queued_host_bytes = 0;
  bool last_was_agent = true;  // so the host goes first when both wait at the start
};

// Registers the agent's transport grant under the credential's grant id,
// replacing the agent's previous one, whose jobs come back (abandoned, not
// yet answered). Errors, in order: InvalidInput (quota above half the
// broker's, agent key not 1-128 bytes of 0x21-0x7E, lease_ms not
// 1-86400000), AccessDenied (another epoch, malformed secret), Quota (grant
// id already registered; max_agents grants and none for this agent),
// InvalidInput (lease end not representable). A refusal changes nothing.
BrokerResult<std::vector<TakenJob>> RegisterTransportGrant(AdmissionState& state, Env& env, std::string_view agent_key,
                                                           const SessionCredential& credential, uint64_t max_jobs,
                                                           uint64_t max_bytes, uint64_t lease_ms);

// Removes one grant (and its turn) and returns its jobs in queue order,
// each marked abandoned; none when the id is not registered.
std::vector<TakenJob> RemoveTransportGrant(AdmissionState& state, Env& env, std::string_view grant_id);
// The same for the grant registered for `agent_key`, if any.
std::vector<TakenJob> RemoveAgentTransportGrants(AdmissionState& state, Env& env, std::string_view agent_key);
// The same for every grant whose lease end is at or before now, in id order.
std::vector<TakenJob> RemoveExpiredTransportGrants(AdmissionState& state, Env& env);

// Queues an agent request. Errors, in order: InvalidInput (wait_ms 0 or above
// max_wait_ms), AccessDenied (another epoch, malformed credential, no such
// grant, lease ended), Quota (any of the four job and byte quotas). A
// refusal drops the request with its reply channel and changes nothing. The
// job's deadline is the grant's lease end when that comes first.
BrokerResult<JobStatusHandle> SubmitAgentJob(AdmissionState& state, Env& env, const SessionCredential& credential,
                                             JobRequest request, uint64_t length, uint64_t wait_ms);

// Queues a host line of `bytes` (its newline counted) with a deadline of
// `wait_ms`. Errors: Quota (host queue full, or the line longer than the host
// bytes still free), InvalidInput (deadline not representable).
BrokerStatus SubmitHostJob(AdmissionState& state, Env& env, JobRequest request, uint64_t bytes, uint64_t wait_ms);

// Whether any queue holds a job.
bool HasQueuedJob(const AdmissionState& state);
// Whether exactly one job is queued, in all the queues together: a job just
// submitted that is alone is the owner's next.
bool HasOneQueuedJob(const AdmissionState& state);

// The owner's decision for a job just taken.
enum class Dispatch : uint8_t { kRun, kExpired, kCancelled };

struct NextJob {
  TakenJob job;
  Dispatch decision;
};

// The fair choice and the dispatch decision: the host's job when it waits
// and either no agent job waits or the job taken last was an agent's; else
// the front job of the grant at the front of the turn ring, whose turn moves
// to the back while it has more. One clock reading decides: abandoned ->
// Cancelled; deadline at or before now -> Expired (status to abandoned);
// else queued -> dispatched, or Cancelled when the waiter won the swap.
// Nothing when every queue is empty.
std::optional<NextJob> TakeNextJob(AdmissionState& state, Env& env);

// Every queued job, the grants' in grant id order and then the host's, each
// marked abandoned; afterwards the registry, the ring and the host queue are
// empty.
std::vector<TakenJob> DrainQueuedJobs(AdmissionState& state, Env& env);

}  // namespace morix::runtime
