// Agent proposals: the agent's proposing, polling and forgetting, and the
// host's inspection, admission and rejection. Each arm is one call into the
// proposal operations and the writing of its result.
#include "broker/commands/handlers.h"
#include "broker/sources/proposals.h"
#include "broker/sources/replace.h"

namespace morix::broker {

// The lookup gives a pointer to a proposal held elsewhere, so the reply is built from it before
// the arm returns, and the pointer is not kept.
BrokerResult<Value> HostProposal(CommandContext& ctx, host::Proposal command) {
  BrokerResult<const Proposal*> proposal = LookupPendingProposal(ctx.core, command.proposal_id);
  if (!proposal) return proposal.error();
  return PendingProposalValue(**proposal);
}

// The reply is the same receipt form that HostReplaceSource writes, so a host reads an admitted
// proposal like a direct replacement. Provenance is moved out of the command and cannot be used
// after the call.
BrokerResult<Value> HostAdmitProposal(CommandContext& ctx, host::AdmitProposal command) {
  BrokerResult<ReplaceReceipt> receipt =
      AdmitPendingProposal(ctx.core, command.proposal_id, std::move(command.provenance));
  if (!receipt) return receipt.error();
  return ReplaceReceiptValue(*receipt);
}

// A failed rejection leaves through MORIX_TRY with its error, so null means the rejection went
// through.
BrokerResult<Value> HostRejectProposal(CommandContext& ctx, host::RejectProposal command) {
  MORIX_TRY(RejectPendingProposal(ctx.core, command.proposal_id));
  return Value::Null();
}

// The request key sent here is what AgentProposalStatus and AgentForgetProposal later pass with
// the credential to find the proposal again. The host's arms go by proposal_id instead.
BrokerResult<Value> AgentProposeSource(CommandContext& ctx, const SessionCredential& credential,
                                       agent::ProposeSource command) {
  BrokerResult<ProposalStatus> status =
      CreateProposal(ctx.core, credential, std::move(command.request_key), std::move(command.source),
                     command.expected, std::move(command.documents));
  if (!status) return status.error();
  return ProposalStatusValue(*status);
}

// Replies in the same form as AgentProposeSource, so an agent reads the first reply and later
// polls alike.
BrokerResult<Value> AgentProposalStatus(CommandContext& ctx, const SessionCredential& credential,
                                        agent::ProposalStatus command) {
  BrokerResult<ProposalStatus> status = FindAgentProposal(ctx.core, credential, command.request_key);
  if (!status) return status.error();
  return ProposalStatusValue(*status);
}

BrokerResult<Value> AgentForgetProposal(CommandContext& ctx, const SessionCredential& credential,
                                        agent::ForgetProposal command) {
  MORIX_TRY(DropAgentProposal(ctx.core, credential, command.request_key));
  return Value::Null();
}

}  // namespace morix::broker
