/*
 * Dispatches each host command to its handler and itself carries out those that need no feature
 * file. Granting and revoking change two records of an agent, the core grant and the transport
 * grant, and must keep them in step. The transport side is shared state, touched only under the
 * admission mutex, while the core is changed through the handler's context. Jobs that lose their
 * grant are moved out of the shared state and answered as cancelled, so none is dropped without a
 * reply.
 */
#include "broker/commands/host_commands.h"

#include <mutex>
#include <vector>

#include "broker/sources/grants.h"
#include "graph/chunk.h"
#include "graph/document.h"

namespace morix::broker {
namespace {

using runtime::BrokerErrorCode;
using runtime::TakenJob;

// Each job is moved into its reply, so the vector then holds only moved-from entries; clearing it
// keeps them from being answered twice.
void CancelAll(runtime::BrokerShared& shared, std::vector<TakenJob>& jobs) {
  for (TakenJob& job : jobs) runtime::ReplyJobError(shared, std::move(job), BrokerErrorCode::kCancelled);
  jobs.clear();
}

// Needs no context, as the result depends only on the document and the line starts in the command.
BrokerResult<Value> ChunksAtLines(host::ChunksAtLines command) {
  Result<std::vector<Document>> chunks = ChunkDocumentAtLines(command.document, command.starts);
  if (!chunks) return chunks.error();
  return DocumentsToValue(std::move(chunks).value());
}

}  // namespace

BrokerResult<Value> HostGrant(CommandContext& ctx, host::Grant command) {
  runtime::BrokerShared& shared = ctx.shared;
  // Copied out now because the spec is moved into the core grant below, while the key is still
  // needed for registration and rollback.
  const std::string agent_key = command.spec.view.id;
  const uint64_t lease_ms = command.spec.lease_ms;
  const runtime::AgentQueueLimits queue = command.queue;
  // Declared outside the lambda so that the jobs outlive the lock and can be answered once it is
  // released.
  std::vector<TakenJob> cancelled;
  // The lambda bounds the lock: every return inside it, early or not, releases the mutex before
  // the cancelled jobs are answered.
  BrokerResult<Value> result = [&]() -> BrokerResult<Value> {
    std::lock_guard<std::mutex> lock(shared.admission_mutex);
    runtime::AdmissionState& state = shared.admission;
    // Integer division rounds the half down: with max_agent_jobs at 9 a grant may ask for 1 to 4
    // jobs, and with it at 1 no grant passes. A refusal here comes before any state is changed.
    if (queue.max_jobs < 1 || queue.max_jobs > state.limits.max_agent_jobs / 2 || queue.max_bytes < 1 ||
        queue.max_bytes > state.limits.max_agent_bytes / 2) {
      return BrokerError::kInvalidInput;
    }
    // These stand whatever happens next; a reply never waits, so answering
    // under the lock is safe.
    std::vector<TakenJob> expired = runtime::RemoveExpiredTransportGrants(state, ctx.env);
    CancelAll(shared, expired);
    // The core grant comes first because registration needs the credential it returns. If it
    // fails, no transport grant has been registered, so there is nothing to undo.
    BrokerResult<SessionCredential> credential = IssueAgentGrant(ctx.core, std::move(command.spec));
    if (!credential) return credential.error();
    BrokerResult<std::vector<TakenJob>> replaced = runtime::RegisterTransportGrant(
        state, ctx.env, agent_key, *credential, queue.max_jobs, queue.max_bytes, lease_ms);
    if (!replaced) {
      // Both sides are removed by agent key, so a failed registration cannot leave a core grant
      // without its transport grant. The jobs taken out here are answered after the lock, as on
      // success.
      RevokeAgentGrant(ctx.core, agent_key);
      cancelled = runtime::RemoveAgentTransportGrants(state, ctx.env, agent_key);
      return replaced.error();
    }
    cancelled = std::move(replaced).value();
    return GrantReplyToValue(*credential);
  }();
  CancelAll(shared, cancelled);
  return result;
}

// Takes the transport side out under the lock, then the core grant and the replies follow without
// it. Revoking an unknown agent is not an error, so a repeated revoke gives false.
BrokerResult<Value> HostRevoke(CommandContext& ctx, host::Revoke command) {
  std::vector<TakenJob> removed;
  {
    std::lock_guard<std::mutex> lock(ctx.shared.admission_mutex);
    removed = runtime::RemoveAgentTransportGrants(ctx.shared.admission, ctx.env, command.agent);
  }
  bool had_grant = RevokeAgentGrant(ctx.core, command.agent);
  CancelAll(ctx.shared, removed);
  // Reports the core side only; jobs removed from the transport side do not affect the value.
  return Value::Bool(had_grant);
}

// The command is taken by value and visited as an rvalue, so each handler receives its alternative
// by move and documents are not copied on the way.
BrokerResult<Value> HandleHostCommand(CommandContext& ctx, HostCommand command) {
  return std::visit(
      [&](auto&& c) -> BrokerResult<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host::Init>) {
          return BrokerError::kInvalidInput;  // the broker is already running
        } else if constexpr (std::is_same_v<C, host::Grant>) {
          return HostGrant(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::Revoke>) {
          return HostRevoke(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::SourceRevision>) {
          return HostSourceRevision(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::ReplaceSource>) {
          return HostReplaceSource(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::BeginSourceReplace>) {
          return HostBeginSourceReplace(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::AppendSourceDocuments>) {
          return HostAppendSourceDocuments(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::CommitSourceReplace>) {
          return HostCommitSourceReplace(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::AbortSourceReplace>) {
          return HostAbortSourceReplace(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::ChunksAtLines>) {
          return ChunksAtLines(std::move(c));
        } else if constexpr (std::is_same_v<C, host::Provenance>) {
          return HostProvenance(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::SetEdge>) {
          return HostSetEdge(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::Proposal>) {
          return HostProposal(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::AdmitProposal>) {
          return HostAdmitProposal(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::RejectProposal>) {
          return HostRejectProposal(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::Submission>) {
          return HostSubmission(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::CheckAnswer>) {
          return HostCheckAnswer(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::BindExecution>) {
          return HostBindExecution(ctx, std::move(c));
        } else if constexpr (std::is_same_v<C, host::TakeExecutionHandoff>) {
          return HostTakeExecutionHandoff(ctx, std::move(c));
        } else {
          // Guards the list at compile time: a new alternative in HostCommand without a branch
          // above lands here and stops the build, where a plain else would treat it as a close.
          static_assert(std::is_same_v<C, host::Close>);
          return Value::Null();  // the owner loop starts the shutdown
        }
      },
      std::move(command));
}

}  // namespace morix::broker
