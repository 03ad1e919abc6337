// Agent proposals: new content an agent proposes for a source its grant may
// write, checked as far as it can be without touching the source (owners of
// the ids, sizes, quotas, a dry run on an empty scratch graph) and kept
// pending until the host admits it (a compare-and-set replacement) or
// rejects it. Proposals live in memory only and count against retention.
//
//   BrokerResult<ProposalStatus> s = CreateProposal(core, credential, "k1", "src/a", expected, docs);
//   BrokerResult<ReplaceReceipt> r = AdmitPendingProposal(core, s->proposal_id, provenance);
//   Value v = ProposalStatusValue(*FindAgentProposal(core, credential, "k1"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/sources/core.h"
#include "broker/sources/grants.h"
#include "common/value.h"

namespace morix::broker {

// What an agent is told of its proposal.
struct ProposalStatus {
  std::string proposal_id;
  std::string request_key;
  ProposalOutcome outcome;
};

// Sweeps expired grants and records (that stays done whatever follows),
// then, the first failure winning: AccessDenied for a session that does not
// authenticate or a source the grant may not write; InvalidInput for a
// request key that is not 1 to 128 bytes of 0x21..0x7E; Conflict when
// `expected` is not the source's current revision, or a stored proposal of
// the grant (in any outcome) has the request key; Quota when the broker holds
// max_proposals proposals, there are more documents than the grant's
// max_proposal_documents, or the grant holds its max_proposals; AccessDenied
// for a document id owned by another source; Quota for a proposal over the
// grant's max_proposal_bytes or past a retention budget; the dry run's kind
// (InvalidInput, LimitExceeded, ...); InvalidInput when the deadline cannot
// be represented; Unavailable when the random source fails or draws an id in
// use. Stores the proposal, pending, with a deadline no later than the
// grant's lease end.
BrokerResult<ProposalStatus> CreateProposal(BrokerCore& core, const SessionCredential& credential,
                                            std::string request_key, std::string source,
                                            const SourceRevision& expected, std::vector<Document> documents);

// The caller's live proposal with that request key (the first in id order
// whose deadline is ahead); AccessDenied when there is none or the session
// does not authenticate. No sweep, no test of the key's form.
BrokerResult<ProposalStatus> FindAgentProposal(const BrokerCore& core, const SessionCredential& credential,
                                               std::string_view request_key);

// FindAgentProposal, then removes the proposal whatever its outcome.
BrokerStatus DropAgentProposal(BrokerCore& core, const SessionCredential& credential, std::string_view request_key);

// The pending proposal under the id, read in place. AccessDenied when there
// is none, its deadline has come, its grant is gone or its lease has ended,
// or the source is no longer writable for the grant; Conflict when it was
// admitted or rejected. No sweep; changes nothing.
BrokerResult<const Proposal*> LookupPendingProposal(const BrokerCore& core, std::string_view proposal_id);

// The source an admission would write and the revision the proposal expects
// of it, for the journal entry prepared before admitting; the errors of
// LookupPendingProposal.
BrokerResult<std::pair<std::string, SourceRevision>> LookupProposalExpectation(const BrokerCore& core,
                                                                              std::string_view proposal_id);

// InvalidInput unless the provenance's origin is reviewed_proposal (tested
// before the lookup); LookupPendingProposal's errors; then the proposal's
// documents replace its source under compare-and-set with the provenance.
// When that fails its error is returned and the proposal stays pending as it
// was; on success the proposal keeps its receipt and drops its documents.
BrokerResult<ReplaceReceipt> AdmitPendingProposal(BrokerCore& core, std::string_view proposal_id,
                                                  SourceProvenance provenance);

// LookupPendingProposal's errors; then the proposal drops its documents and
// is rejected.
BrokerStatus RejectPendingProposal(BrokerCore& core, std::string_view proposal_id);

// AccessDenied for the first document whose id another source owns; ids
// nobody owns pass.
BrokerStatus CheckDocumentOwners(const BrokerCore& core, std::string_view source,
                                 const std::vector<Document>& documents);

// 1024 plus the compact JSON of [owner, request_key, source, expected,
// documents]; Quota when it passes `limit`.
BrokerResult<uint64_t> MeasureProposal(std::string_view owner, std::string_view request_key,
                                       std::string_view source, const SourceRevision& expected,
                                       const std::vector<Document>& documents, uint64_t limit);

// {"outcome":{"status":"pending"|"admitted"|"rejected"[,"receipt":{..}]},
//  "proposal_id":..,"request_key":..}
Value ProposalStatusValue(const ProposalStatus& status);

// What the host sees of a pending proposal: {"documents":[..],"expected":{..},
// "source":..}; never its id, request key or owner.
Value PendingProposalValue(const Proposal& proposal);

}  // namespace morix::broker
