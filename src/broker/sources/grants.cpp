/*
 * Issues, checks and withdraws the time-limited grants through which agents reach the broker.
 * Issuing hands out a random secret and stores the grant under the secret's SHA-256;
 * authentication hashes the presented secret and looks up that key. The same key marks the owner
 * of tickets and proposals, so removing a grant removes them too. Expired state is cleared at the
 * start of each issue, while authentication changes nothing and compares the lease with the clock
 * itself.
 */
#include "broker/sources/grants.h"

#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/rules.h"

namespace morix::broker {
namespace {

// 24 hours in milliseconds, the ceiling for the lease and for proposal and ticket lifetimes.
constexpr uint64_t kMaxLifetimeMs = 86400000;
constexpr uint64_t kMaxGrantTokens = 1048576;

bool InRange(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; }

// Every refusal here is InvalidInput, so the order of the tests cannot be
// seen; max_retained_bytes is tested before it bounds max_proposal_bytes.
BrokerStatus CheckGrantLimits(const runtime::AgentGrantSpec& spec, const BrokerLimits& broker,
                              const GraphLimits& graph) {
  // A grant may not exceed the broker's own limits, and its proposal size is bounded by its own
  // retained bytes: with max_retained_bytes 4096, max_proposal_bytes may be 1024 to 4096.
  const runtime::AgentLimits& l = spec.limits;
  bool ok = l.max_retained_bytes >= 1024 && l.max_proposals != 0 && l.max_tickets != 0 &&
            InRange(l.max_tokens, 1, kMaxGrantTokens) && InRange(l.proposal_lifetime_ms, 1, kMaxLifetimeMs) &&
            InRange(l.ticket_lifetime_ms, 1, kMaxLifetimeMs) && InRange(spec.lease_ms, 1, kMaxLifetimeMs) &&
            l.max_tickets <= broker.max_tickets && l.max_proposals <= broker.max_proposals &&
            l.max_retained_bytes <= broker.max_retained_bytes && l.max_proposal_documents != 0 &&
            InRange(l.max_proposal_bytes, 1024, l.max_retained_bytes) &&
            l.max_proposal_documents <= graph.max_documents;
  if (!ok) return BrokerError::kInvalidInput;
  return {};
}

// The first grant in key order whose agent is `agent_key`.
KeyedMap<AgentGrant>::iterator FindAgentGrant(BrokerCore& core, std::string_view agent_key) {
  // The map is keyed by secret digest, so finding a grant by agent takes a walk over it.
  for (auto it = core.agent_grants.begin(); it != core.agent_grants.end(); ++it) {
    if (it->second.spec.view.id == agent_key) return it;
  }
  return core.agent_grants.end();
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Map, class Pred>
void EraseIf(Map& map, Pred pred) {
  for (auto it = map.begin(); it != map.end();) {
    // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
    it = pred(it->second) ? map.erase(it) : std::next(it);
  }
}

}  // namespace

BrokerResult<SessionCredential> IssueAgentGrant(BrokerCore& core, runtime::AgentGrantSpec spec) {
  // Sweeping first frees the slots of expired grants before the count is compared with max_agents.
  SweepExpiredGrants(core);
  MORIX_TRY(CheckGrantLimits(spec, core.limits, core.graph.limits()));

  auto previous = FindAgentGrant(core, spec.view.id);
  // Replacing an agent's grant needs no new slot: with max_agents 2 and two grants held, reissuing
  // one passes and a third agent gets Quota.
  if (previous == core.agent_grants.end() && core.agent_grants.size() >= core.limits.max_agents) {
    return BrokerError::kQuota;
  }
  BrokerResult<std::string> secret = core.env().RandomHexToken();
  if (!secret) return secret.error();
  Result<std::string> key = Sha256Hex(*secret);
  if (!key) return key.error();
  // emplace would leave an existing entry untouched, so a key already present is refused before
  // anything is replaced.
  if (core.agent_grants.find(*key) != core.agent_grants.end()) return BrokerError::kUnavailable;
  BrokerResult<MonoTime> lease_end = runtime::DeadlineAfterMs(core.env(), spec.lease_ms);
  if (!lease_end) return lease_end.error();

  // A view of the same id (the previous grant's) is redefined in place with
  // a new generation, so the old grant's handle goes stale at once.
  Result<ContextViewHandle> view = core.views.DefineView(spec.view);
  if (!view) return view.error();
  if (previous != core.agent_grants.end()) {
    // The key is copied because RemoveAgentGrant still compares it after erasing the map node that
    // holds it. The view is not revoked here, since its id now belongs to the new grant.
    std::string previous_key = previous->first;
    RemoveAgentGrant(core, previous_key);
  }
  core.agent_grants.emplace(std::move(*key), AgentGrant{std::move(spec), std::move(*view), *lease_end});
  return SessionCredential{core.epoch, std::move(*secret)};
}

bool RevokeAgentGrant(BrokerCore& core, std::string_view agent_key) {
  auto it = FindAgentGrant(core, agent_key);
  if (it == core.agent_grants.end()) return false;
  std::string key = it->first;
  RemoveAgentGrant(core, key);
  // agent_key is read after the grant is gone, so it must not point into that grant's spec.
  core.views.RevokeView(agent_key);
  return true;
}

// grant_key must outlive the erased entry, as both later passes read it. An unknown key is no
// error.
void RemoveAgentGrant(BrokerCore& core, std::string_view grant_key) {
  auto it = core.agent_grants.find(grant_key);
  if (it != core.agent_grants.end()) core.agent_grants.erase(it);
  EraseIf(core.tickets, [&](const Ticket& t) { return t.owner == grant_key; });
  EraseIf(core.proposals, [&](const Proposal& p) { return p.owner == grant_key; });
}

void SweepExpiredGrants(BrokerCore& core) {
  // One clock reading serves the whole sweep. A deadline equal to it counts as expired, matching
  // the strict comparison in AuthenticateAgentSession.
  MonoTime now = core.env().Now();
  std::vector<std::pair<std::string, std::string>> expired;  // grant key, agent key
  for (const auto& [key, grant] : core.agent_grants) {
    if (grant.lease_end <= now) expired.emplace_back(key, grant.spec.view.id);
  }
  // Removal runs after the walk because it erases from the map the walk iterates over.
  for (const auto& [key, agent] : expired) {
    RemoveAgentGrant(core, key);
    core.views.RevokeView(agent);
  }
  EraseIf(core.tickets, [&](const Ticket& t) { return t.deadline <= now; });
  EraseIf(core.proposals, [&](const Proposal& p) { return p.deadline <= now; });
  EraseIf(core.source_transactions, [&](const PendingReplace& r) { return r.deadline <= now; });
}

BrokerResult<GrantSession> AuthenticateAgentSession(const BrokerCore& core, const SessionCredential& credential) {
  // Each failure returns the same AccessDenied, so the caller cannot tell a malformed secret from
  // an unknown or expired one.
  if (credential.epoch != core.epoch) return BrokerError::kAccessDenied;
  if (credential.secret.size() != 64) return BrokerError::kAccessDenied;
  for (char c : credential.secret) {
    if (!IsHexDigit(c)) return BrokerError::kAccessDenied;
  }
  Result<std::string> key = Sha256Hex(credential.secret);
  if (!key) return BrokerError::kAccessDenied;
  auto it = core.agent_grants.find(*key);
  if (it == core.agent_grants.end()) return BrokerError::kAccessDenied;
  if (!(core.env().Now() < it->second.lease_end)) return BrokerError::kAccessDenied;
  // The session points into the core's map, so it is valid only until that grant is removed.
  return GrantSession{std::move(*key), &it->second};
}

Value GrantReplyToValue(const SessionCredential& credential) {
  Value v = Value::Object();
  v.Set("epoch", Value::String(credential.epoch));
  v.Set("secret", Value::String(credential.secret));
  return v;
}

bool IsValidLabelText(std::string_view text) { return IsLabelText(text); }

BrokerStatus CheckLabelText(std::string_view text) {
  if (!IsLabelText(text)) return BrokerError::kInvalidInput;
  return {};
}

}  // namespace morix::broker
