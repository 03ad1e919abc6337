#include "broker_worker/base/shared.h"

namespace morix::runtime {

void SignalShutdown(BrokerShared& shared) {
  {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    shared.closing.store(true, std::memory_order_release);
    shared.wake_counter.fetch_add(1, std::memory_order_acq_rel);
  }
  shared.owner_wake.notify_all();
}

void WakeOwner(BrokerShared& shared) {
  shared.wake_counter.fetch_add(1, std::memory_order_acq_rel);
  shared.owner_wake.notify_one();
}

void DeliverJobReply(BrokerShared& shared, JobRequest request, const Outcome& outcome, uint64_t queue_us,
                     uint64_t service_us) {
  size_t bound = request.host ? kHostReplyBound : kAgentReplyBound;
  std::optional<std::string> bytes = EncodeResponseEnvelope(request.id, outcome, queue_us, service_us, bound);
  if (!bytes) return;  // `request.reply` closes without a reply
  ReplyPayload payload{std::move(*bytes), std::nullopt};
  if (!request.host) {
    payload.reservation = Reserve(shared.outbound, payload.bytes.size());
    if (!payload.reservation) return;
  }
  request.reply.Send(std::move(payload));
}

void ReplyJobError(BrokerShared& shared, TakenJob job, BrokerErrorCode code) {
  DeliverJobReply(shared, std::move(job.request), Outcome::Error(code, false), DurationMicros(job.queue_wait), 0);
}

std::optional<BudgetReservation> AcquireAgentConnectionSlot(BrokerShared& shared, std::string_view grant_id) {
  std::lock_guard<std::mutex> lock(shared.connection_budget_mutex);
  auto& map = shared.connection_budgets;
  for (auto it = map.begin(); it != map.end();) {
    it = it->second.expired() ? map.erase(it) : std::next(it);
  }
  std::shared_ptr<UsageBudget> budget;
  auto it = map.find(grant_id);
  if (it != map.end()) budget = it->second.lock();
  if (!budget) {
    budget = UsageBudget::New(shared.transport.max_connections_per_agent);
    map.insert_or_assign(std::string(grant_id), budget);
  }
  return Reserve(budget, 1);
}

}  // namespace morix::runtime
