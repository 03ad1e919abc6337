/*
 * Sizes document lists by their compact JSON and decides whether records fit the retention
 * budgets. Both checks sum the stored tickets, proposals and source transactions afresh and store
 * nothing, so a caller must record the new size itself once it is accepted.
 */
#include "broker/sources/retention.h"

#include "broker/sources/record_json.h"

namespace morix::broker {
namespace {

// Adds `n` to `total`; false on overflow.
bool AddTo(uint64_t& total, uint64_t n) {
  // Compared by subtraction, because total + n could itself wrap.
  if (n > UINT64_MAX - total) return false;
  total += n;
  return true;
}

}  // namespace

bool CountDocumentList(const std::vector<Document>& documents, RetentionCounter& counter) {
  SinkJsonWriter<RetentionCounter> w(counter);
  WriteDocumentListJson(w, documents);
  return w.ok();
}

BrokerStatus ChargeRetention(const BrokerCore& core, std::string_view owner, uint64_t release, uint64_t add) {
  auto grant = core.agent_grants.find(owner);
  if (grant == core.agent_grants.end()) return BrokerError::kAccessDenied;
  // A lease ending exactly now has already ended.
  if (!(core.env().Now() < grant->second.lease_end)) return BrokerError::kAccessDenied;

  // Every stored size passed these budgets, whose ranges keep the sums far
  // below 2^64, and `release` is part of them; the checks guard `add`.
  uint64_t all = 0;
  uint64_t own = 0;
  for (const auto& [id, t] : core.tickets) {
    all += t.retained_bytes;
    if (t.owner == owner) own += t.retained_bytes;
  }
  for (const auto& [id, p] : core.proposals) {
    all += p.retained_bytes;
    if (p.owner == owner) own += p.retained_bytes;
  }
  // Source transactions weigh on the broker's budget only, not on the grant's own.
  for (const auto& [id, r] : core.source_transactions) all += r.retained_bytes;

  // Adding before releasing keeps the subtraction from going below zero. With 900 stored, 300
  // added, 250 released and a limit of 1000, the result is 950 and passes.
  if (!AddTo(all, add) || all - release > core.limits.max_retained_bytes) return BrokerError::kQuota;
  if (!AddTo(own, add) || own - release > grant->second.spec.limits.max_retained_bytes) return BrokerError::kQuota;
  return {};
}

BrokerStatus CheckRetentionCapacity(const BrokerCore& core, uint64_t add) {
  uint64_t total = add;
  for (const auto& [id, t] : core.tickets) {
    if (!AddTo(total, t.retained_bytes)) return BrokerError::kQuota;
  }
  for (const auto& [id, p] : core.proposals) {
    if (!AddTo(total, p.retained_bytes)) return BrokerError::kQuota;
  }
  for (const auto& [id, r] : core.source_transactions) {
    if (!AddTo(total, r.retained_bytes)) return BrokerError::kQuota;
  }
  if (total > core.limits.max_retained_bytes) return BrokerError::kQuota;
  return {};
}

}  // namespace morix::broker
