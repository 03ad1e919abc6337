// The owner thread's job loop: it alone runs commands, one job at a time,
// each to completion. It takes the next job by the fair choice, answers jobs
// that expired or were given up while they waited, runs the others (host
// commands through the host handler, agent commands through the agent
// table), hands every outcome with its timing to the reply, and at the stop
// answers every job still queued Closed.
//
//   RunOwnerLoop(std::move(core), nullptr, std::move(cache), shared);   // returns after the stop
#pragma once

#include <memory>
#include <optional>

#include "broker/commands/handlers.h"
#include "broker/commands/host_request.h"
#include "broker_worker/base/shared.h"

namespace morix::broker {

class HostIntake;

// The journal's hook around the host commands that change journaled state,
// present only when the broker has a store. The owner runs one command at a
// time, so the hook may keep what Prepare saw until Finish.
class HostCommandJournal {
 public:
  virtual ~HostCommandJournal() = default;
  // Before a host command runs (the expected revisions are fixed here). An
  // error is the command's answer, dispatched, and the command does not run.
  virtual BrokerStatus Prepare(const BrokerCore& core, const HostCommand& command) = 0;
  // After the command ran, with its result: the result to answer with, or
  // nothing to stop the broker without answering this job.
  virtual std::optional<BrokerResult<Value>> Finish(BrokerCore& core, BrokerResult<Value> result) = 0;
};

// Dispatches one agent command by its op; every row runs its own credential
// check.
BrokerResult<Value> HandleAgentCommand(CommandContext& ctx, const SessionCredential& credential,
                                       AgentCommand command);

// Runs until closing is seen (or a journal append stops it), then signals the
// shutdown, drains every queue and answers the drained jobs Closed. The
// core, the journal and the cache end with it. With `intake` the owner
// reads host lines itself while it idles after a host reply it wrote, and
// passes reading back to the host thread as it stops.
void RunOwnerLoop(BrokerCore core, std::unique_ptr<HostCommandJournal> journal,
                  std::unique_ptr<TokenCountCache> cache, std::shared_ptr<runtime::BrokerShared> shared,
                  HostIntake* intake = nullptr);

}  // namespace morix::broker
