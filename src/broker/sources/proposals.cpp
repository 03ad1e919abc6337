// Agent proposals: creation with its checks and dry run, the agent's status
// and release, and the host's inspection, admission and rejection.
#include "broker/sources/proposals.h"

#include <algorithm>

#include "broker/sources/grants.h"
#include "broker/sources/record_json.h"
#include "broker/sources/replace.h"
#include "broker/sources/retention.h"
#include "broker/sources/revisions.h"
#include "common/rules.h"
#include "graph/document.h"
#include "graph/graph.h"

namespace morix::broker {
namespace {

// The binary search needs writable_sources kept sorted by operator<. It matches whole names only,
// so "src/a" in the set does not make "src/a/b" writable.
bool IsWritable(const AgentGrant& grant, std::string_view source) {
  const TextSet& writable = grant.spec.view.writable_sources;
  return std::binary_search(writable.begin(), writable.end(), source, std::less<>());
}

ProposalStatus StatusOf(const std::string& id, const Proposal& p) { return {id, p.request_key, p.outcome}; }

// The caller's live proposal with the key, as an iterator into the map.
template <class Core>
BrokerResult<decltype(std::declval<Core&>().proposals.begin())> FindOwnProposal(Core& core,
                                                                                const SessionCredential& credential,
                                                                                std::string_view request_key) {
  // Core is deduced const for FindAgentProposal and mutable for DropAgentProposal, which is how
  // the latter gets an iterator it can erase through.
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  MonoTime now = core.env().Now();
  for (auto it = core.proposals.begin(); it != core.proposals.end(); ++it) {
    const Proposal& p = it->second;
    // No sweep runs on this path, so a proposal past its deadline may still be stored and must be
    // skipped here. The owner test keeps apart two agents that chose the same request key.
    if (p.owner == session->key && p.request_key == request_key && now < p.deadline) return it;
  }
  return BrokerError::kAccessDenied;
}

// The pending proposal under the id, const or not with the core.
template <class Core>
auto LookupPendingIn(Core& core, std::string_view proposal_id) -> BrokerResult<decltype(&core.proposals.begin()->second)> {
  auto it = core.proposals.find(proposal_id);
  if (it == core.proposals.end()) return BrokerError::kAccessDenied;
  auto& p = it->second;
  if (!(core.env().Now() < p.deadline)) return BrokerError::kAccessDenied;
  // The owner is a grant key, not an agent id, so a proposal is tied to the very grant that made
  // it and a later grant of the same agent does not revive it.
  auto grant = core.agent_grants.find(p.owner);
  if (grant == core.agent_grants.end()) return BrokerError::kAccessDenied;
  if (!(core.env().Now() < grant->second.lease_end)) return BrokerError::kAccessDenied;
  if (!IsWritable(grant->second, p.source)) return BrokerError::kAccessDenied;
  // Tested last, so a decided proposal whose time has run out answers AccessDenied and not
  // Conflict. Admission and rejection both pass through here and both change the outcome, so a
  // proposal is decided at most once.
  if (p.outcome.status != ProposalStatusKind::kPending) return BrokerError::kConflict;
  return &p;
}

}  // namespace

BrokerStatus CheckDocumentOwners(const BrokerCore& core, std::string_view source,
                                 const std::vector<Document>& documents) {
  for (const Document& d : documents) {
    BrokerResult<std::string_view> owner = FindDocumentSource(core, d.id);
    // A failed lookup counts as "no owner", which lets new ids through; ids already in `source`
    // pass too, as the replacement is of that same source.
    if (owner && *owner != source) return BrokerError::kAccessDenied;
  }
  return {};
}

BrokerResult<uint64_t> MeasureProposal(std::string_view owner, std::string_view request_key,
                                       std::string_view source, const SourceRevision& expected,
                                       const std::vector<Document>& documents, uint64_t limit) {
  // For scale, a 64-character owner key counts 66 bytes with its quotes, "k1" 4 and "src/a" 7,
  // before commas and brackets.
  return MeasureRetained(limit, [&](auto& w) {
    w.BeginArray().String(owner).String(request_key).String(source);
    WriteRevisionJson(w, expected);
    WriteDocumentListJson(w, documents);
    w.EndArray();
  });
}

BrokerResult<ProposalStatus> CreateProposal(BrokerCore& core, const SessionCredential& credential,
                                            std::string request_key, std::string source,
                                            const SourceRevision& expected, std::vector<Document> documents) {
  // The sweep must come before authentication: the session points into the grant map, which the
  // sweep may change. It also frees the slots of expired proposals before they are counted below.
  SweepExpiredGrants(core);
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  const AgentGrant& grant = *session->grant;
  const runtime::AgentLimits& limits = grant.spec.limits;
  if (!IsWritable(grant, source)) return BrokerError::kAccessDenied;
  if (!IsIdentifier(request_key)) return BrokerError::kInvalidInput;
  // An early refusal only. The revision is stored with the proposal and compared again on
  // admission, since the source may change while the proposal waits.
  if (!(expected == CurrentSourceRevision(core, source))) return BrokerError::kConflict;
  uint64_t owned = 0;
  // Decided proposals count as well: with max_proposals 2, one pending and one rejected proposal
  // already fill the grant. A repeated key returns from inside the loop, so it wins over the quota
  // errors.
  for (const auto& [id, p] : core.proposals) {
    if (p.owner != session->key) continue;
    if (p.request_key == request_key) return BrokerError::kConflict;
    ++owned;
  }
  if (core.proposals.size() >= core.limits.max_proposals) return BrokerError::kQuota;
  if (documents.size() > limits.max_proposal_documents) return BrokerError::kQuota;
  if (owned >= limits.max_proposals) return BrokerError::kQuota;
  MORIX_TRY(CheckDocumentOwners(core, source, documents));
  BrokerResult<uint64_t> size =
      MeasureProposal(session->key, request_key, source, expected, documents, limits.max_proposal_bytes);
  if (!size) return size.error();
  MORIX_TRY(ChargeRetention(core, session->key, 0, *size));
  {
    // The scratch graph has the broker graph's limits and is dropped here;
    // the broker's graph is not touched.
    Result<ContextGraph> scratch = ContextGraph::CreateProposal(core.graph.limits());
    if (!scratch) return scratch.error();
    // The scratch graph is empty, so this tests the documents by themselves. It cannot see an id
    // held by another source, which is why CheckDocumentOwners ran above.
    Result<ReplaceSummary> dry = scratch->ReplaceSource(source, documents);
    if (!dry) return dry.error();
  }
  BrokerResult<MonoTime> deadline = runtime::DeadlineAfterMs(core.env(), limits.proposal_lifetime_ms);
  if (!deadline) return deadline.error();
  BrokerResult<std::string> id = core.env().RandomHexToken();
  if (!id) return id.error();
  // Checked while nothing has been moved or stored yet. It also ensures that the emplace below
  // inserts, as emplace would leave an existing entry in place.
  if (core.proposals.find(*id) != core.proposals.end()) return BrokerError::kUnavailable;

  Proposal p;
  p.owner = session->key;
  p.request_key = std::move(request_key);
  p.source = std::move(source);
  p.expected = expected;
  p.documents = std::move(documents);
  // A proposal never outlives the lease: made at 1000 ms with a lifetime of 60000 and a lease end
  // of 40000, it gets min(61000, 40000) = 40000.
  p.deadline = std::min(*deadline, grant.lease_end);
  p.retained_bytes = *size;
  auto stored = core.proposals.emplace(std::move(*id), std::move(p)).first;
  // The status is read from the stored entry because the local id and request key have been moved
  // from.
  return StatusOf(stored->first, stored->second);
}

BrokerResult<ProposalStatus> FindAgentProposal(const BrokerCore& core, const SessionCredential& credential,
                                               std::string_view request_key) {
  // Decided proposals are found too, so an agent can ask by its request key until it sees the
  // outcome.
  auto found = FindOwnProposal(core, credential, request_key);
  if (!found) return found.error();
  return StatusOf((*found)->first, (*found)->second);
}

BrokerStatus DropAgentProposal(BrokerCore& core, const SessionCredential& credential, std::string_view request_key) {
  auto found = FindOwnProposal(core, credential, request_key);
  if (!found) return found.error();
  // Erasing frees the request key and the slot, since CreateProposal looks at stored proposals
  // only. A pending proposal is thereby withdrawn from the host.
  core.proposals.erase(*found);
  return {};
}

BrokerResult<const Proposal*> LookupPendingProposal(const BrokerCore& core, std::string_view proposal_id) {
  return LookupPendingIn(core, proposal_id);
}

BrokerResult<std::pair<std::string, SourceRevision>> LookupProposalExpectation(const BrokerCore& core,
                                                                              std::string_view proposal_id) {
  BrokerResult<const Proposal*> p = LookupPendingProposal(core, proposal_id);
  if (!p) return p.error();
  // Both members are copied, so the result stays usable after the proposal is changed or removed,
  // unlike the pointer it was read through.
  return std::make_pair((*p)->source, (*p)->expected);
}

BrokerResult<ReplaceReceipt> AdmitPendingProposal(BrokerCore& core, std::string_view proposal_id,
                                                  SourceProvenance provenance) {
  if (provenance.origin != ProvenanceOrigin::kReviewedProposal) return BrokerError::kInvalidInput;
  BrokerResult<Proposal*> p = LookupPendingIn(core, proposal_id);
  if (!p) return p.error();
  Proposal& proposal = **p;
  // The documents are passed without std::move because a failed replacement must leave the
  // proposal pending with its content, ready for another attempt.
  BrokerResult<ReplaceReceipt> receipt =
      ReplaceSourceCas(core, proposal.source, proposal.expected, proposal.documents, std::move(provenance));
  if (!receipt) return receipt.error();
  // clear() alone would keep the vector's capacity; shrink_to_fit asks for it back, as a decided
  // proposal may stay stored for a while.
  proposal.documents.clear();
  proposal.documents.shrink_to_fit();
  proposal.outcome = ProposalOutcome{ProposalStatusKind::kAdmitted, *receipt};
  return receipt;
}

// The source is not touched and the record stays, so the agent can read the rejection. Its request
// key remains taken until the agent drops the proposal or it is removed with its grant or by a
// sweep.
BrokerStatus RejectPendingProposal(BrokerCore& core, std::string_view proposal_id) {
  BrokerResult<Proposal*> p = LookupPendingIn(core, proposal_id);
  if (!p) return p.error();
  (*p)->documents.clear();
  (*p)->documents.shrink_to_fit();
  (*p)->outcome = ProposalOutcome{ProposalStatusKind::kRejected, std::nullopt};
  return {};
}

Value ProposalStatusValue(const ProposalStatus& status) {
  Value outcome = Value::Object();
  switch (status.outcome.status) {
    case ProposalStatusKind::kPending: outcome.Set("status", Value::String("pending")); break;
    case ProposalStatusKind::kRejected: outcome.Set("status", Value::String("rejected")); break;
    case ProposalStatusKind::kAdmitted:
      outcome.Set("status", Value::String("admitted"));
      // AdmitPendingProposal stores the receipt together with the admitted status; the test guards
      // the optional against being read empty.
      if (status.outcome.receipt) outcome.Set("receipt", ReplaceReceiptValue(*status.outcome.receipt));
      break;
  }
  Value v = Value::Object();
  v.Set("outcome", std::move(outcome));
  v.Set("proposal_id", Value::String(status.proposal_id));
  v.Set("request_key", Value::String(status.request_key));
  return v;
}

// Meant for a proposal obtained through LookupPendingProposal: once decided, its documents are
// gone and the list would be empty.
Value PendingProposalValue(const Proposal& proposal) {
  Value v = Value::Object();
  v.Set("documents", DocumentsToValue(proposal.documents));
  v.Set("expected", SourceRevisionValue(proposal.expected));
  v.Set("source", Value::String(proposal.source));
  return v;
}

}  // namespace morix::broker
