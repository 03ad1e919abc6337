// Agent grants on the core side: issuing, revoking and removing them, the
// sweep of everything whose time has run out, the authentication of a job's
// session, the grant's reply to the host, and the label-text rule the broker
// shares. An agent is named by the id of its grant's view; the core keeps
// each grant under the SHA-256 (hex) of its secret, never the secret.
//
//   BrokerResult<SessionCredential> cred = IssueAgentGrant(core, spec);
//   BrokerResult<GrantSession> s = AuthenticateAgentSession(core, *cred);
//   RevokeAgentGrant(core, spec.view.id);   // true
#pragma once

#include <string>
#include <string_view>

#include "broker/sources/core.h"
#include "broker_worker/base/credential.h"
#include "common/value.h"

namespace morix::broker {

using runtime::SessionCredential;

// Sweeps first (that stays done whatever follows), then, the first failure
// winning: InvalidInput for an agent limit or lease out of range (in the
// order of the checks in grants.cpp); Quota when a new agent would pass
// max_agents; Unavailable when the random source fails or the new secret's
// key is already held; InvalidInput when the lease end cannot be
// represented; the error of the view definition (InvalidInput,
// LimitExceeded), which leaves the previous grant, its tickets, proposals
// and view untouched. On success the agent's previous grant is replaced
// (its tickets and proposals go, its view is redefined with a new
// generation) and the credential {core epoch, new secret} is returned.
BrokerResult<SessionCredential> IssueAgentGrant(BrokerCore& core, runtime::AgentGrantSpec spec);

// Removes the first grant (in key order) of the agent with its tickets and
// proposals and revokes the agent's view. False when the agent had none.
// Does not sweep: an expired grant not yet swept is revoked like a live one.
bool RevokeAgentGrant(BrokerCore& core, std::string_view agent_key);

// Removes the grant under `grant_key` (if any), every ticket and every
// proposal it owns. The view and the source transactions stay.
void RemoveAgentGrant(BrokerCore& core, std::string_view grant_key);

// Reads the monotonic clock once; removes every grant whose lease end is at
// or before then (in key order, each with its view), then every ticket,
// proposal (in any outcome) and source transaction whose deadline is.
void SweepExpiredGrants(BrokerCore& core);

// The grant a job's session names, read in place (valid until the grant map
// changes).
struct GrantSession {
  std::string key;
  const AgentGrant* grant = nullptr;
};

// AccessDenied when the epoch is not the core's byte for byte, the secret is
// not 64 hexadecimal digits, no grant is held under its key, or the lease has
// ended (now at or after the lease end). Changes nothing.
BrokerResult<GrantSession> AuthenticateAgentSession(const BrokerCore& core, const SessionCredential& credential);

// {"epoch":..,"secret":..}: the only place a secret leaves the broker.
Value GrantReplyToValue(const SessionCredential& credential);

// 1 to 2048 bytes, no character below U+0020 and none from U+007F to U+009F.
bool IsValidLabelText(std::string_view text);
BrokerStatus CheckLabelText(std::string_view text);

}  // namespace morix::broker
