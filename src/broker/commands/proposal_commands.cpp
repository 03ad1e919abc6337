// Host and agent commands on agent proposals.
#include "broker/commands/handlers.h"

namespace morix::broker {

// Not built yet: every command answers Unavailable (dispatched).
BrokerResult<Value> HostProposal(CommandContext&, host::Proposal) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostAdmitProposal(CommandContext&, host::AdmitProposal) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostRejectProposal(CommandContext&, host::RejectProposal) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentProposeSource(CommandContext&, const SessionCredential&, agent::ProposeSource) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentProposalStatus(CommandContext&, const SessionCredential&, agent::ProposalStatus) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentForgetProposal(CommandContext&, const SessionCredential&, agent::ForgetProposal) {
  return BrokerError::kUnavailable;
}

}  // namespace morix::broker
