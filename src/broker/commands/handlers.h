// One handler per broker command that has a feature of its own, all run on
// the owner thread with one common context. Each returns the command's
// result as a value tree or one BrokerError, which the owner answers with
// `dispatched` true. Agent handlers get the job's credential and run their
// own credential check (and, for compile and propose_source, the expiry
// sweep before it), as each command's rules say.
//
//   BrokerResult<Value> r = HostReplaceSource(ctx, std::move(command));
//
// The bodies live in three files: source_commands.cpp (sources and edges),
// proposal_commands.cpp (agent proposals) and ticket_commands.cpp (tickets,
// submissions and execution binding).
#pragma once

#include "broker/commands/agent_request.h"
#include "broker/commands/host_request.h"
#include "broker/sources/core.h"
#include "broker_worker/base/credential.h"
#include "broker_worker/base/env.h"
#include "broker_worker/base/shared.h"
#include "common/value.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix::broker {

using runtime::SessionCredential;

// What every handler may use. Only the owner thread builds one; `shared` is
// for the commands that must change the admission side (grant, revoke).
struct CommandContext {
  BrokerCore& core;
  TokenCountCache& cache;
  LineCounter& lines;  // over `cache`: the per-line memo that view compilations share
  runtime::BrokerShared& shared;
  runtime::Env& env;
};

// source_commands.cpp
BrokerResult<Value> HostSourceRevision(CommandContext& ctx, host::SourceRevision command);
BrokerResult<Value> HostProvenance(CommandContext& ctx, host::Provenance command);
BrokerResult<Value> HostReplaceSource(CommandContext& ctx, host::ReplaceSource command);
BrokerResult<Value> HostBeginSourceReplace(CommandContext& ctx, host::BeginSourceReplace command);
BrokerResult<Value> HostAppendSourceDocuments(CommandContext& ctx, host::AppendSourceDocuments command);
BrokerResult<Value> HostCommitSourceReplace(CommandContext& ctx, host::CommitSourceReplace command);
BrokerResult<Value> HostAbortSourceReplace(CommandContext& ctx, host::AbortSourceReplace command);
BrokerResult<Value> HostSetEdge(CommandContext& ctx, host::SetEdge command);
BrokerResult<Value> AgentSourceRevision(CommandContext& ctx, const SessionCredential& credential,
                                        agent::SourceRevision command);

// proposal_commands.cpp
BrokerResult<Value> HostProposal(CommandContext& ctx, host::Proposal command);
BrokerResult<Value> HostAdmitProposal(CommandContext& ctx, host::AdmitProposal command);
BrokerResult<Value> HostRejectProposal(CommandContext& ctx, host::RejectProposal command);
BrokerResult<Value> AgentProposeSource(CommandContext& ctx, const SessionCredential& credential,
                                       agent::ProposeSource command);
BrokerResult<Value> AgentProposalStatus(CommandContext& ctx, const SessionCredential& credential,
                                        agent::ProposalStatus command);
BrokerResult<Value> AgentForgetProposal(CommandContext& ctx, const SessionCredential& credential,
                                        agent::ForgetProposal command);

// ticket_commands.cpp
BrokerResult<Value> AgentCompile(CommandContext& ctx, const SessionCredential& credential, agent::Compile command);
BrokerResult<Value> AgentRevalidate(CommandContext& ctx, const SessionCredential& credential,
                                    agent::Revalidate command);
BrokerResult<Value> AgentExplain(CommandContext& ctx, const SessionCredential& credential, agent::Explain command);
BrokerResult<Value> AgentCitations(CommandContext& ctx, const SessionCredential& credential,
                                   agent::Citations command);
BrokerResult<Value> AgentForgetTicket(CommandContext& ctx, const SessionCredential& credential,
                                      agent::ForgetTicket command);
BrokerResult<Value> AgentSubmitAnswer(CommandContext& ctx, const SessionCredential& credential,
                                      agent::SubmitAnswer command);
BrokerResult<Value> HostSubmission(CommandContext& ctx, host::Submission command);
BrokerResult<Value> HostCheckAnswer(CommandContext& ctx, host::CheckAnswer command);
BrokerResult<Value> HostBindExecution(CommandContext& ctx, host::BindExecution command);
BrokerResult<Value> HostTakeExecutionHandoff(CommandContext& ctx, host::TakeExecutionHandoff command);

}  // namespace morix::broker
