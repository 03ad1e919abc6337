/*
 * Runs queued jobs one at a time until closing is seen or the journal's Finish returns nothing.
 * Each turn gets a job from WaitForJob, which may let the intake read host input meanwhile, runs
 * its command and hands the outcome to Reply, which picks the intake or direct delivery. The
 * queues are touched only under `admission_mutex`, and that lock is released before a command
 * runs, so submitters can queue during it. At the stop, shutdown is signalled before the queues
 * are drained, and the intake is released once the drained jobs are answered.
 */
#include "broker/commands/owner_loop.h"

#include <mutex>
#include <vector>

#include "broker/commands/host_commands.h"
#include "broker/commands/host_intake.h"
#include "broker/commands/jobs.h"
#include "broker_worker/base/spin.h"

namespace morix::broker {
namespace {

using runtime::BrokerErrorCode;
using runtime::BrokerShared;
using runtime::Dispatch;
using runtime::DurationMicros;
using runtime::MonoTime;
using runtime::NextJob;
using runtime::Outcome;
using runtime::TakenJob;

// The `true` marks the error as dispatched, unlike the `false` given to jobs that expired or were
// cancelled before running. An error from the journal's Prepare also passes through here and so
// counts as dispatched, though its handler never ran.
Outcome ToOutcome(BrokerResult<Value> result) {
  if (result) return Outcome::Ok(std::move(result).value());
  return Outcome::Error(runtime::MapBrokerError(result.error()), true);
}

// Waits for a job or for closing; nothing once closing is seen.
std::optional<NextJob> WaitForJob(BrokerShared& shared, HostIntake* intake) {
  std::unique_lock<std::mutex> lock(shared.admission_mutex);
  // The predicate reads the queues under the lock every submitter takes
  // before it wakes us, so no wake-up can be lost between test and wait.
  auto ready = [&] {
    return shared.closing.load(std::memory_order_acquire) || runtime::HasQueuedJob(shared.admission);
  };
  // Each look before sleeping follows a wake-up: the first call, or an alert
  // that a job is on its way.
  while (!ready()) {
    // Reading the host's next line is waiting too, without a hand-off.
    if (intake && intake->OwnerWait(shared, lock)) continue;
    // Taken while the lock is still held and ready() has just been false, so a wake-up that comes
    // after the unlock shows as a changed value and ends the spin early.
    const uint32_t seen = shared.wake_counter.load(std::memory_order_acquire);
    // Submitters need this lock to queue a job, so it must be free during the spin.
    lock.unlock();
    runtime::SpinBriefly([&] { return shared.wake_counter.load(std::memory_order_acquire) == seen; });
    lock.lock();
    // Counted anew under the lock. If alerts goes from 7 to 8 while the queues are empty, the wait
    // returns, ready() is still false, and the outer loop spins once more for the job on its way.
    const uint32_t alerts = shared.owner_alerts.load(std::memory_order_acquire);
    shared.owner_wake.wait(
        lock, [&] { return ready() || shared.owner_alerts.load(std::memory_order_acquire) != alerts; });
  }
  // Closing is tested before a job is taken, so jobs still queued stay there for the drain, which
  // answers them kClosed.
  if (shared.closing.load(std::memory_order_acquire)) return std::nullopt;
  // An empty result would end RunOwnerLoop, so this relies on ready() having seen a queued job
  // under the same hold of the lock.
  return runtime::TakeNextJob(shared.admission, shared.env);
}

// A job's reply; a host job's through the intake when there is one.
void Reply(BrokerShared& shared, HostIntake* intake, TakenJob& job, const Outcome& outcome, uint64_t queue_us,
           uint64_t service_us, bool close) {
  // Only host replies affect who reads the host's input next, so agent replies skip the intake.
  if (!intake || !job.request.host) {
    runtime::DeliverJobReply(shared, std::move(job.request), outcome, queue_us, service_us);
    return;
  }
  intake->SendHostReply(shared, job.request.reply,
                        runtime::BuildJobReply(shared, job.request, outcome, queue_us, service_us), close);
}

}  // namespace

BrokerResult<Value> HandleAgentCommand(CommandContext& ctx, const SessionCredential& credential,
                                       AgentCommand command) {
  // Visiting the moved variant binds `c` as an rvalue, so each handler receives the command's body
  // without a copy.
  return std::visit(
      [&](auto&& c) -> BrokerResult<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, agent::Compile>) {
          return AgentCompile(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::Revalidate>) {
          return AgentRevalidate(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::Explain>) {
          return AgentExplain(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::Citations>) {
          return AgentCitations(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::SourceRevision>) {
          return AgentSourceRevision(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::ProposeSource>) {
          return AgentProposeSource(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::ProposalStatus>) {
          return AgentProposalStatus(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::ForgetProposal>) {
          return AgentForgetProposal(ctx, credential, std::move(c));
        } else if constexpr (std::is_same_v<C, agent::ForgetTicket>) {
          return AgentForgetTicket(ctx, credential, std::move(c));
        } else {
          // Makes a new AgentCommand alternative without a branch of its own fail to compile,
          // instead of falling into the last one.
          static_assert(std::is_same_v<C, agent::SubmitAnswer>);
          return AgentSubmitAnswer(ctx, credential, std::move(c));
        }
      },
      std::move(command));
}

void RunOwnerLoop(BrokerCore core, std::unique_ptr<HostCommandJournal> journal,
                  std::unique_ptr<TokenCountCache> cache, std::shared_ptr<BrokerShared> shared, HostIntake* intake) {
  runtime::Env& env = shared->env;
  // `cache` must not be null, as it is dereferenced here; `journal` and `intake` may be, and are
  // tested before each use.
  auto lines = std::make_unique<LineCounter>(*cache);
  CommandContext ctx{core, *cache, *lines, *shared, env};
  for (;;) {
    std::optional<NextJob> next = WaitForJob(*shared, intake);
    if (!next) break;
    TakenJob& job = next->job;
    // The host flag is the only sign of the payload's real type, so it must be tested before the
    // cast.
    const bool close_line = job.request.host &&
                            std::holds_alternative<host::Close>(static_cast<HostJob&>(*job.request.payload).command);
    // Comes before the decision is looked at, so an agent job that is merely answered as expired
    // passes reading back too.
    if (intake && !job.request.host) intake->OwnerBusy();
    if (next->decision != Dispatch::kRun) {
      BrokerErrorCode code = next->decision == Dispatch::kExpired ? BrokerErrorCode::kExpired : BrokerErrorCode::kCancelled;
      Reply(*shared, intake, job, Outcome::Error(code, false), DurationMicros(job.queue_wait), 0, close_line);
      continue;
    }
    // Started before Prepare, so the service time includes the journal's work as well as the
    // command's.
    MonoTime service_start = env.Now();
    uint64_t queue_us = DurationMicros(job.queue_wait);
    std::optional<BrokerResult<Value>> result;
    if (job.request.host) {
      auto& payload = static_cast<HostJob&>(*job.request.payload);
      // Prepare must see the command before it is moved into the handler. Without a journal, a
      // default BrokerStatus stands for success.
      BrokerStatus prepared = journal ? journal->Prepare(core, payload.command) : BrokerStatus();
      if (!prepared) {
        result.emplace(prepared.error());
      } else {
        result.emplace(HandleHostCommand(ctx, std::move(payload.command)));
        if (journal) {
          // Finish also gets results that are errors, since the handler's outcome is not tested
          // first. It is skipped only when Prepare failed.
          result = journal->Finish(core, std::move(*result));
          // A final append failure: this job gets no reply (dropping it
          // closes its channel) and the broker stops.
          if (!result) break;
        }
      }
    } else {
      // The credential is passed by reference and stays in the payload, so the job must outlive
      // the call.
      auto& payload = static_cast<AgentJob&>(*job.request.payload);
      result.emplace(HandleAgentCommand(ctx, payload.credential, std::move(payload.command)));
    }
    // Signalled before the reply goes out, so shutdown is under way when the host learns that its
    // close was answered. The loop still finishes this job and leaves at the next WaitForJob.
    if (close_line) runtime::SignalShutdown(*shared);
    Outcome outcome = ToOutcome(std::move(*result));
    uint64_t service_us = DurationMicros(env.Now() - service_start);
    Reply(*shared, intake, job, outcome, queue_us, service_us, close_line);
  }
  // After a close command this is a second signal; after a failed Finish it is the first. It must
  // precede the drain: AdmitHostLine tests closing under the admission lock, so no host line can
  // be queued behind the drain.
  runtime::SignalShutdown(*shared);
  std::vector<TakenJob> drained;
  {
    std::lock_guard<std::mutex> lock(shared->admission_mutex);
    drained = runtime::DrainQueuedJobs(shared->admission, env);
  }
  // Answered after the lock is released, so that replying does not hold up threads waiting for it.
  for (TakenJob& job : drained) runtime::ReplyJobError(*shared, std::move(job), BrokerErrorCode::kClosed);
  // A host thread blocked in AwaitReading wakes only when reading is handed back, so without this
  // call it could wait forever. If the owner's own host line was among the drained jobs, its step
  // goes over with the receiver that gets the kClosed reply.
  if (intake) intake->OwnerEnds();
  // The line memo, the cache, the journal and the core are dropped in that
  // order as the loop returns.
  lines.reset();
  cache.reset();
  journal.reset();
}

}  // namespace morix::broker
