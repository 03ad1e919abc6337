// Host and agent commands on sources and edges.
#include "broker/commands/handlers.h"

namespace morix::broker {

// Not built yet: every command answers Unavailable (dispatched).
BrokerResult<Value> HostSourceRevision(CommandContext&, host::SourceRevision) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostProvenance(CommandContext&, host::Provenance) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostReplaceSource(CommandContext&, host::ReplaceSource) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostBeginSourceReplace(CommandContext&, host::BeginSourceReplace) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostAppendSourceDocuments(CommandContext&, host::AppendSourceDocuments) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostCommitSourceReplace(CommandContext&, host::CommitSourceReplace) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostAbortSourceReplace(CommandContext&, host::AbortSourceReplace) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> HostSetEdge(CommandContext&, host::SetEdge) {
  return BrokerError::kUnavailable;
}

BrokerResult<Value> AgentSourceRevision(CommandContext&, const SessionCredential&, agent::SourceRevision) {
  return BrokerError::kUnavailable;
}

}  // namespace morix::broker
