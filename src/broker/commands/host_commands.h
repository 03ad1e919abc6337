// The host command handler: runs one HostCommand on the owner thread and
// returns its result or its error. `grant`, `revoke`, `chunks_at_lines`,
// `init` and `close` are answered here; every other command goes to its
// handler (handlers.h) in one call.
//
//   BrokerResult<Value> r = HandleHostCommand(ctx, std::move(request.command));
#pragma once

#include "broker/commands/handlers.h"
#include "broker/commands/host_request.h"

namespace morix::broker {

// Dispatches by variant. Only `grant` and `revoke` take the admission lock,
// and nothing else is locked while it is held.
BrokerResult<Value> HandleHostCommand(CommandContext& ctx, HostCommand command);

// The agent key is the grant's view id. Under the admission lock: the queue
// limits (InvalidInput unless 1 to half the broker's agent quotas), then the
// expired transport grants go (their jobs answered Cancelled at once), then
// the core grant is issued (its error returned) and the transport grant
// registered; a failed registration removes both sides again. Jobs of a
// replaced or rolled-back grant are answered Cancelled after the lock is
// released. Result: {"epoch":..,"secret":..}.
BrokerResult<Value> HostGrant(CommandContext& ctx, host::Grant command);

// Removes the agent's transport grant (its jobs answered Cancelled) and its
// core grant; true when a core grant was removed. Never fails.
BrokerResult<Value> HostRevoke(CommandContext& ctx, host::Revoke command);

}  // namespace morix::broker
