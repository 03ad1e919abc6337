// Agent commands on tickets and answers; host commands on submissions and execution.
#include "broker/commands/handlers.h"

namespace morix::broker {

// Not built yet: every command answers Unavailable (dispatched).
BrokerResult<Value> AgentCompile(CommandContext&, const SessionCredential&, agent::Compile) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentRevalidate(CommandContext&, const SessionCredential&, agent::Revalidate) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentExplain(CommandContext&, const SessionCredential&, agent::Explain) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentCitations(CommandContext&, const SessionCredential&, agent::Citations) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentForgetTicket(CommandContext&, const SessionCredential&, agent::ForgetTicket) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentSubmitAnswer(CommandContext&, const SessionCredential&, agent::SubmitAnswer) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostSubmission(CommandContext&, host::Submission) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostCheckAnswer(CommandContext&, host::CheckAnswer) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostBindExecution(CommandContext&, host::BindExecution) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostTakeExecutionHandoff(CommandContext&, host::TakeExecutionHandoff) {
  return BrokerError::kUnavailable;
}

}  // namespace morix::broker
