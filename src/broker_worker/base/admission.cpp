/*
 * Queues jobs under quotas and hands them out one at a time with a decision on whether to run
 * them. The submit functions check limits and deadlines before they change anything, then queue
 * the job with a shared status; TakeNextJob pops it and settles that status. Removals and the
 * drain return their jobs to the caller instead of dropping them. The functions together keep one
 * rule: a grant id is in the turn ring exactly when that grant's queue is not empty. The byte
 * counters must change with each push and pop.
 */
#include "broker_worker/base/admission.h"

#include <algorithm>

namespace morix::runtime {
namespace {

constexpr uint64_t kMaxLeaseMs = 86400000;

// Clamped at zero, so a reading not later than the enqueue time cannot give a negative wait.
MonoClock::duration WaitSince(MonoTime now, MonoTime enqueued) {
  return now > enqueued ? now - enqueued : MonoClock::duration::zero();
}

// Moves the request and the status handle out, so the queue entry must not be used for them
// afterwards.
TakenJob Take(QueuedJob& job, MonoTime now) {
  return TakenJob(std::move(job.request), WaitSince(now, job.enqueued), std::move(job.status));
}

// Takes a job out for a removal or the drain: marked abandoned unless it has
// already left the queued state.
TakenJob TakeAbandoned(QueuedJob& job, MonoTime now) {
  job.status->Change(JobState::kQueued, JobState::kAbandoned);
  return Take(job, now);
}

}  // namespace

TakenJob& TakenJob::operator=(TakenJob&& o) noexcept {
  if (this != &o) {
    // Finishes the job held so far before its handle is overwritten; otherwise its status would
    // stay dispatched.
    Release();
    request = std::move(o.request);
    queue_wait = o.queue_wait;
    status_ = std::move(o.status_);
  }
  return *this;
}

void TakenJob::Release() {
  // The swap starts only from dispatched, so an abandoned job stays abandoned. A moved-from job
  // has no handle and changes nothing.
  if (status_) status_->Change(JobState::kDispatched, JobState::kFinished);
  status_.reset();
}

BrokerResult<std::vector<TakenJob>> RegisterTransportGrant(AdmissionState& state, Env& env, std::string_view agent_key,
                                                           const SessionCredential& credential, uint64_t max_jobs,
                                                           uint64_t max_bytes, uint64_t lease_ms) {
  // One grant may claim at most half of the shared quota: with max_agent_jobs at 1024, max_jobs
  // may be 512 but not 513.
  if (max_jobs > state.limits.max_agent_jobs / 2 || max_bytes > state.limits.max_agent_bytes / 2 ||
      agent_key.empty() || agent_key.size() > 128) {
    return BrokerError::kInvalidInput;
  }
  if (!IsIdentifier(agent_key)) return BrokerError::kInvalidInput;
  if (lease_ms < 1 || lease_ms > kMaxLeaseMs) return BrokerError::kInvalidInput;
  if (credential.epoch != state.epoch) return BrokerError::kAccessDenied;
  BrokerResult<std::string> id = ComputeGrantId(credential.epoch, credential.secret);
  if (!id) return id.error();
  BrokerResult<HmacKey> key = DecodeHexKey(credential.secret);
  if (!key) return key.error();
  const std::string* previous = nullptr;
  // The first match is enough, since registering replaces the agent's earlier grant and so leaves
  // one per agent.
  for (const auto& [grant_id, grant] : state.grants) {
    if (grant.agent_key == agent_key) {
      previous = &grant_id;
      break;
    }
  }
  // Checked before the old grant is removed, so an agent that registers again with the credential
  // of its current grant is refused as well.
  if (state.grants.count(*id) != 0) return BrokerError::kQuota;
  // A replacement frees the slot it takes, so an agent that already has a grant passes even when
  // max_agents is reached.
  if (previous == nullptr && state.grants.size() >= state.limits.max_agents) return BrokerError::kQuota;
  // The last step that can refuse. It must stay ahead of the removal, or a failure would cost the
  // agent its old grant and queued jobs.
  BrokerResult<MonoTime> lease_end = DeadlineAfterMs(env, lease_ms);
  if (!lease_end) return lease_end.error();
  std::vector<TakenJob> replaced;
  // The id is copied because `previous` points at a map key that the removal erases.
  if (previous != nullptr) replaced = RemoveTransportGrant(state, env, std::string(*previous));
  TransportGrant grant;
  grant.agent_key = std::string(agent_key);
  grant.lease_end = *lease_end;
  grant.key = *key;
  grant.max_jobs = max_jobs;
  grant.max_bytes = max_bytes;
  state.grants.emplace(std::move(id).value(), std::move(grant));
  return replaced;
}

std::vector<TakenJob> RemoveTransportGrant(AdmissionState& state, Env& env, std::string_view grant_id) {
  std::vector<TakenJob> out;
  auto& ring = state.turn_ring;
  // The turn must go with the grant: TakeNextJob looks ring ids up with at(), which throws for an
  // id that is not registered.
  ring.erase(std::remove(ring.begin(), ring.end(), grant_id), ring.end());
  auto it = state.grants.find(std::string(grant_id));
  if (it == state.grants.end()) return out;
  out.reserve(it->second.queue.size());
  for (QueuedJob& job : it->second.queue) out.push_back(TakeAbandoned(job, env.Now()));
  state.grants.erase(it);
  return out;
}

std::vector<TakenJob> RemoveAgentTransportGrants(AdmissionState& state, Env& env, std::string_view agent_key) {
  for (const auto& [grant_id, grant] : state.grants) {
    // Returns straight away because the removal erases the element the loop stands on.
    if (grant.agent_key == agent_key) return RemoveTransportGrant(state, env, std::string(grant_id));
  }
  return {};
}

std::vector<TakenJob> RemoveExpiredTransportGrants(AdmissionState& state, Env& env) {
  MonoTime now = env.Now();
  // The ids are collected first, since erasing a grant inside the loop would invalidate its
  // iterator.
  std::vector<std::string> ended;
  for (const auto& [grant_id, grant] : state.grants) {
    if (grant.lease_end <= now) ended.push_back(grant_id);
  }
  std::vector<TakenJob> out;
  for (const std::string& grant_id : ended) {
    for (TakenJob& job : RemoveTransportGrant(state, env, grant_id)) out.push_back(std::move(job));
  }
  return out;
}

BrokerResult<JobStatusHandle> SubmitAgentJob(AdmissionState& state, Env& env, const SessionCredential& credential,
                                             JobRequest request, uint64_t length, uint64_t wait_ms) {
  if (wait_ms == 0 || wait_ms > state.limits.max_wait_ms) return BrokerError::kInvalidInput;
  if (credential.epoch != state.epoch) return BrokerError::kAccessDenied;
  BrokerResult<std::string> id = ComputeGrantId(credential.epoch, credential.secret);
  if (!id) return id.error();
  auto it = state.grants.find(*id);
  if (it == state.grants.end()) return BrokerError::kAccessDenied;
  TransportGrant& grant = it->second;
  // An expired grant takes no new jobs but stays registered, with its queue still counted below,
  // until it is removed.
  if (grant.lease_end <= env.Now()) return BrokerError::kAccessDenied;
  // No running totals: the sums cover every registered grant, expired ones
  // included, and are bounded by max_agents.
  uint64_t total_jobs = 0;
  uint64_t total_bytes = 0;
  for (const auto& entry : state.grants) {
    total_jobs += entry.second.queue.size();
    total_bytes += entry.second.queued_bytes;
  }
  // Each subtraction follows a check that it cannot wrap, and no sum with `length` is formed that
  // could overflow. With 4000000 of a grant's 4194304 bytes queued, a length of 194304 still fits
  // and 194305 does not.
  bool fits = total_jobs < state.limits.max_agent_jobs && total_bytes <= state.limits.max_agent_bytes &&
              length <= state.limits.max_agent_bytes - total_bytes && grant.queue.size() < grant.max_jobs &&
              grant.queued_bytes <= grant.max_bytes && length <= grant.max_bytes - grant.queued_bytes;
  if (!fits) return BrokerError::kQuota;
  BrokerResult<MonoTime> wait_deadline = DeadlineAfterMs(env, wait_ms);
  if (!wait_deadline) return wait_deadline.error();
  // With 2000 ms of lease left and a wait of 5000 ms, the job expires after 2000 ms, so it is
  // never dispatched past the lease end.
  MonoTime deadline = grant.lease_end < *wait_deadline ? grant.lease_end : *wait_deadline;
  auto status = std::make_shared<JobStatus>();
  // Must run before the push below: only a queue going from empty to one job earns a turn, so a
  // grant with many jobs still has one place in the ring.
  if (grant.queue.empty()) state.turn_ring.push_back(it->first);
  request.host = false;
  grant.queue.push_back(QueuedJob{std::move(request), env.Now(), deadline, status, length});
  grant.queued_bytes += length;
  return status;
}

BrokerStatus SubmitHostJob(AdmissionState& state, Env& env, JobRequest request, uint64_t bytes, uint64_t wait_ms) {
  if (state.host_queue.size() >= state.limits.max_host_jobs) return BrokerError::kQuota;
  if (state.queued_host_bytes > state.limits.max_host_bytes ||
      bytes > state.limits.max_host_bytes - state.queued_host_bytes) {
    return BrokerError::kQuota;
  }
  BrokerResult<MonoTime> deadline = DeadlineAfterMs(env, wait_ms);
  if (!deadline) return deadline.error();
  request.host = true;
  state.host_queue.push_back(QueuedJob{std::move(request), env.Now(), *deadline, std::make_shared<JobStatus>(), bytes});
  // The host bytes are a running total, unlike the agents' sum, so TakeNextJob and DrainQueuedJobs
  // have to adjust it too.
  state.queued_host_bytes += bytes;
  return {};
}

bool HasQueuedJob(const AdmissionState& state) { return !state.host_queue.empty() || !state.turn_ring.empty(); }

bool HasOneQueuedJob(const AdmissionState& state) {
  // An empty ring means that no grant has a job, so the host queue alone decides.
  if (state.turn_ring.empty()) return state.host_queue.size() == 1;
  if (!state.host_queue.empty() || state.turn_ring.size() != 1) return false;
  auto it = state.grants.find(state.turn_ring.front());
  // One turn in the ring can stand for several jobs, so the grant's queue length has to be checked
  // as well.
  return it != state.grants.end() && it->second.queue.size() == 1;
}

std::optional<NextJob> TakeNextJob(AdmissionState& state, Env& env) {
  std::optional<QueuedJob> job;
  // With host jobs H1 and H2, grant A holding a1 and a2, and grant B holding b1, the order from
  // the start is H1, a1, H2, b1, a2.
  if (!state.host_queue.empty() && (state.turn_ring.empty() || state.last_was_agent)) {
    state.last_was_agent = false;
    job = std::move(state.host_queue.front());
    state.host_queue.pop_front();
    state.queued_host_bytes -= job->bytes;
  } else if (!state.turn_ring.empty()) {
    state.last_was_agent = true;
    std::string grant_id = std::move(state.turn_ring.front());
    state.turn_ring.pop_front();
    TransportGrant& grant = state.grants.at(grant_id);
    job = std::move(grant.queue.front());
    grant.queue.pop_front();
    grant.queued_bytes -= job->bytes;
    // The id goes back only while jobs remain, behind the other waiting grants.
    if (!grant.queue.empty()) state.turn_ring.push_back(std::move(grant_id));
  } else {
    return std::nullopt;
  }
  MonoTime now = env.Now();
  Dispatch decision;
  // A waiter that gives up only changes the status; the entry keeps its place and its quota charge
  // until it is taken here or removed.
  if (job->status->Load() == JobState::kAbandoned) {
    decision = Dispatch::kCancelled;
  } else if (job->deadline <= now) {
    // The result can be ignored: if this swap fails, the waiter has already abandoned the job.
    job->status->Change(JobState::kQueued, JobState::kAbandoned);
    decision = Dispatch::kExpired;
  } else {
    // The waiter may still abandon the job after the load above, so the swap, not the load,
    // decides whether it runs.
    decision = job->status->Change(JobState::kQueued, JobState::kDispatched) ? Dispatch::kRun : Dispatch::kCancelled;
  }
  // Expired and cancelled jobs are handed over too, so the caller still gets their reply channel.
  return NextJob{Take(*job, now), decision};
}

std::vector<TakenJob> DrainQueuedJobs(AdmissionState& state, Env& env) {
  // Copied first because each removal erases from the map.
  std::vector<std::string> ids;
  for (const auto& entry : state.grants) ids.push_back(entry.first);
  std::vector<TakenJob> out;
  for (const std::string& id : ids) {
    for (TakenJob& job : RemoveTransportGrant(state, env, id)) out.push_back(std::move(job));
  }
  state.turn_ring.clear();
  MonoTime now = env.Now();
  for (QueuedJob& job : state.host_queue) out.push_back(TakeAbandoned(job, now));
  state.host_queue.clear();
  state.queued_host_bytes = 0;
  return out;
}

}  // namespace morix::runtime
