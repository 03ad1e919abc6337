// Host and agent commands on sources and edges: each arm is one call into
// src/broker/sources and the reply value of its result.
#include "broker/commands/handlers.h"
#include "broker/sources/provenance.h"
#include "broker/sources/replace.h"
#include "broker/sources/revisions.h"
#include "broker/sources/transactions.h"

namespace morix::broker {

// The inner call has the same name but takes the core and a source, so overload resolution picks
// the operation and this arm does not call itself. Changing the parameter types of either could
// upset that.
BrokerResult<Value> HostSourceRevision(CommandContext& ctx, host::SourceRevision command) {
  BrokerResult<SourceRevision> r = HostSourceRevision(ctx.core, command.source);
  if (!r) return r.error();
  return SourceRevisionValue(*r);
}

// HostProvenanceValue already gives a reply value or an error, so its result passes through
// unchanged.
BrokerResult<Value> HostProvenance(CommandContext& ctx, host::Provenance command) {
  return HostProvenanceValue(ctx.core, command.source);
}

// The expected revision goes down with the new content, so comparing and replacing stay one
// operation. Checking it in this arm first would open a gap between the two.
BrokerResult<Value> HostReplaceSource(CommandContext& ctx, host::ReplaceSource command) {
  BrokerResult<ReplaceReceipt> r = ReplaceSourceCas(ctx.core, command.source, command.expected,
                                                    std::move(command.documents), std::move(command.provenance));
  if (!r) return r.error();
  return ReplaceReceiptValue(*r);
}

// Starts a replacement sent in pieces: append and commit or abort follow, each naming the
// transaction returned here and not the source.
BrokerResult<Value> HostBeginSourceReplace(CommandContext& ctx, host::BeginSourceReplace command) {
  BrokerResult<SourceTransaction> t =
      OpenSourceTransaction(ctx.core, command.source, command.expected, command.provenance, command.lease_ms);
  if (!t) return t.error();
  Value v = Value::Object();
  // These keys must match kSourceTransactionFields, which reads the object back.
  v.Set("epoch", Value::String(std::move(t->epoch)));
  v.Set("id", Value::String(std::move(t->id)));
  return v;
}

BrokerResult<Value> HostAppendSourceDocuments(CommandContext& ctx, host::AppendSourceDocuments command) {
  BrokerResult<uint64_t> n =
      AppendTransactionDocuments(ctx.core, command.transaction, std::move(command.documents));
  if (!n) return n.error();
  return Value::U64(*n);
}

// Ends with the same receipt form as HostReplaceSource, so both ways of replacing a source look
// alike to the host.
BrokerResult<Value> HostCommitSourceReplace(CommandContext& ctx, host::CommitSourceReplace command) {
  BrokerResult<ReplaceReceipt> r = CommitSourceTransaction(ctx.core, command.transaction);
  if (!r) return r.error();
  return ReplaceReceiptValue(*r);
}

// The operation gives a bool and no error, so false reaches the host as a normal reply.
BrokerResult<Value> HostAbortSourceReplace(CommandContext& ctx, host::AbortSourceReplace command) {
  return Value::Bool(AbortSourceTransaction(ctx.core, command.transaction));
}

// The reply is a map of revisions and not a single one, unlike the source revision arms.
BrokerResult<Value> HostSetEdge(CommandContext& ctx, host::SetEdge command) {
  BrokerResult<RevisionMap> r =
      SetEdgeCas(ctx.core, command.from, command.to, command.kind, command.present, command.expected);
  if (!r) return r.error();
  return RevisionMapValue(*r);
}

// Calls the overload that takes the core, the credential and a source, as HostSourceRevision does
// on the host's side.
BrokerResult<Value> AgentSourceRevision(CommandContext& ctx, const SessionCredential& credential,
                                        agent::SourceRevision command) {
  BrokerResult<SourceRevision> r = AgentSourceRevision(ctx.core, credential, command.source);
  if (!r) return r.error();
  return SourceRevisionValue(*r);
}

}  // namespace morix::broker
