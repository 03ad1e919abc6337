/*
 * Turns one line of host input into a typed `HostRequest`. A constexpr field table per command
 * ties JSON names to struct members, nested records plug in tables of their own, and
 * `AsHostCommand` joins all of them to the op names, so the op decides which table reads the body.
 * `HostRequestReader` keeps the envelope reader built on that codec behind its Impl, and its Read
 * puts a length test before the parse and an id test after it. `HostCommandName` looks up the same
 * name table by variant index.
 */
#include "broker/commands/host_request.h"

#include "broker/commands/record_fields_internal.h"
#include "common/process.h"
#include "protocol/reader.h"

namespace morix::broker {
namespace {


// `storage` is the one setting that may be null as well as absent, hence the AsOptional wrapper
// and a mark of its own. The limit records are marked kDefaulted and `domain` carries no mark.
inline constexpr auto kInitFields = Fields<host::Init>(
    Field<&host::Init::domain>("domain"),
    Field<&host::Init::graph, AsRecord<kLimitsFields>>("graph", Mark::kDefaulted),
    Field<&host::Init::retention, AsRecord<kBrokerLimitsFields>>("retention", Mark::kDefaulted),
    Field<&host::Init::queues, AsRecord<kQueueLimitsFields>>("queues", Mark::kDefaulted),
    Field<&host::Init::transport, AsRecord<kTransportLimitsFields>>("transport", Mark::kDefaulted),
    Field<&host::Init::storage, AsOptional<AsRecord<kStorageOptionsFields>>>("storage", Mark::kOptionalDefaulted));
inline constexpr auto kGrantFields = Fields<host::Grant>(
    Field<&host::Grant::spec, AsRecord<kAgentGrantSpecFields>>("spec"),
    Field<&host::Grant::queue, AsRecord<kAgentQueueLimitsFields>>("queue", Mark::kDefaulted));
inline constexpr auto kRevokeFields = Fields<host::Revoke>(Field<&host::Revoke::agent>("agent"));
// The name says Command because kSourceRevisionFields is already the table of the
// `broker::SourceRevision` record, the one that `expected` uses below.
inline constexpr auto kSourceRevisionCommandFields =
    Fields<host::SourceRevision>(Field<&host::SourceRevision::source>("source"));
inline constexpr auto kReplaceSourceFields = Fields<host::ReplaceSource>(
    Field<&host::ReplaceSource::source>("source"),
    Field<&host::ReplaceSource::expected, AsRecord<kSourceRevisionFields>>("expected"),
    Field<&host::ReplaceSource::documents, AsBrokerDocuments>("documents"),
    Field<&host::ReplaceSource::provenance, AsRecord<kSourceProvenanceFields>>("provenance"));
// Takes the fields of replace_source without the documents and adds a lease. The documents come in
// append_source_documents, which names a transaction record, as commit and abort do.
inline constexpr auto kBeginSourceReplaceFields = Fields<host::BeginSourceReplace>(
    Field<&host::BeginSourceReplace::source>("source"),
    Field<&host::BeginSourceReplace::expected, AsRecord<kSourceRevisionFields>>("expected"),
    Field<&host::BeginSourceReplace::provenance, AsRecord<kSourceProvenanceFields>>("provenance"),
    Field<&host::BeginSourceReplace::lease_ms>("lease_ms"));
inline constexpr auto kAppendSourceDocumentsFields = Fields<host::AppendSourceDocuments>(
    Field<&host::AppendSourceDocuments::transaction, AsRecord<kSourceTransactionFields>>("transaction"),
    Field<&host::AppendSourceDocuments::documents, AsBrokerDocuments>("documents"));
inline constexpr auto kCommitSourceReplaceFields = Fields<host::CommitSourceReplace>(
    Field<&host::CommitSourceReplace::transaction, AsRecord<kSourceTransactionFields>>("transaction"));
inline constexpr auto kAbortSourceReplaceFields = Fields<host::AbortSourceReplace>(
    Field<&host::AbortSourceReplace::transaction, AsRecord<kSourceTransactionFields>>("transaction"));
inline constexpr auto kChunksAtLinesFields =
    Fields<host::ChunksAtLines>(Field<&host::ChunksAtLines::document, AsBrokerDocument>("document"),
                                Field<&host::ChunksAtLines::starts>("starts"));
inline constexpr auto kProvenanceFields = Fields<host::Provenance>(Field<&host::Provenance::source>("source"));
// `kind` travels as a name from kEdgeKindNames, not as a number, so renumbering the enum leaves
// the wire form alone as long as that table follows it.
inline constexpr auto kSetEdgeFields = Fields<host::SetEdge>(
    Field<&host::SetEdge::from>("from"), Field<&host::SetEdge::to>("to"),
    Field<&host::SetEdge::kind, AsEnum<kEdgeKindNames>>("kind"), Field<&host::SetEdge::present>("present"),
    Field<&host::SetEdge::expected, AsRevisionMap>("expected"));
inline constexpr auto kProposalFields = Fields<host::Proposal>(Field<&host::Proposal::proposal_id>("proposal_id"));
inline constexpr auto kAdmitProposalFields = Fields<host::AdmitProposal>(
    Field<&host::AdmitProposal::proposal_id>("proposal_id"),
    Field<&host::AdmitProposal::provenance, AsRecord<kSourceProvenanceFields>>("provenance"));
inline constexpr auto kRejectProposalFields =
    Fields<host::RejectProposal>(Field<&host::RejectProposal::proposal_id>("proposal_id"));
inline constexpr auto kSubmissionFields = Fields<host::Submission>(Field<&host::Submission::ticket>("ticket"));
inline constexpr auto kCheckAnswerFields = Fields<host::CheckAnswer>(
    Field<&host::CheckAnswer::ticket>("ticket"), Field<&host::CheckAnswer::submission_id>("submission_id"),
    Field<&host::CheckAnswer::reviews, AsClaimReviews>("reviews"),
    Field<&host::CheckAnswer::policy, AsRecord<kAnswerPolicyFields>>("policy", Mark::kDefaulted));
inline constexpr auto kBindExecutionFields = Fields<host::BindExecution>(
    Field<&host::BindExecution::ticket>("ticket"), Field<&host::BindExecution::submission_id>("submission_id"),
    Field<&host::BindExecution::effect_id>("effect_id"), Field<&host::BindExecution::intent_digest>("intent_digest"),
    Field<&host::BindExecution::review, AsRecord<kExecutionReviewFields>>("review"));
inline constexpr auto kTakeExecutionHandoffFields = Fields<host::TakeExecutionHandoff>(
    Field<&host::TakeExecutionHandoff::binding, AsRecord<kExecutionBindingFields>>("binding"),
    Field<&host::TakeExecutionHandoff::review, AsRecord<kExecutionReviewFields>>("review"));
// close has no fields but still needs a table, since AsHostCommand lists one for each op.
inline constexpr auto kCloseFields = Fields<host::Close>();

// The order must match both the `HostCommand` variant and the table list in AsHostCommand. For
// example, `host::Revoke` is the third alternative, so its index is 2, names[2] is "revoke" and
// kRevokeFields is the third table. A new command goes in at the same place in all three, or an op
// would be paired with another command's body.
inline constexpr TagNames<HostCommand> kHostCommandNames{
    {"init", "grant", "revoke", "source_revision", "replace_source", "begin_source_replace",
     "append_source_documents", "commit_source_replace", "abort_source_replace", "chunks_at_lines", "provenance",
     "set_edge", "proposal", "admit_proposal", "reject_proposal", "submission", "check_answer", "bind_execution",
     "take_execution_handoff", "close"}};

using AsHostCommand =
    AsTagged<kHostCommandNames, kInitFields, kGrantFields, kRevokeFields, kSourceRevisionCommandFields,
             kReplaceSourceFields, kBeginSourceReplaceFields, kAppendSourceDocumentsFields,
             kCommitSourceReplaceFields, kAbortSourceReplaceFields, kChunksAtLinesFields, kProvenanceFields,
             kSetEdgeFields, kProposalFields, kAdmitProposalFields, kRejectProposalFields, kSubmissionFields,
             kCheckAnswerFields, kBindExecutionFields, kTakeExecutionHandoffFields, kCloseFields>;

}  // namespace

// The reader's type is built from tables in the unnamed namespace above, which the header cannot
// name, so it stays behind a pointer.
struct HostRequestReader::Impl {
  protocol::EnvelopeReader<protocol::kEnvelopeFields<AsHostCommand>> reader;
};

HostRequestReader::HostRequestReader() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr has to delete a complete Impl, and the header only declares
// it.
HostRequestReader::~HostRequestReader() = default;

// An index past the table gives an empty view instead of reading out of bounds. That covers
// std::variant_npos too, the index of a valueless variant, as it is the largest size_t.
std::string_view HostCommandName(size_t index) {
  return index < kHostCommandNames.names.size() ? kHostCommandNames.names[index] : std::string_view();
}

std::optional<HostRequest> HostRequestReader::Read(const protocol::PaddedBuffer& line) {
  // Both length limits are tested before the parser does any work. A line of exactly
  // kMaxFrameBytes still passes, and one byte more is refused.
  if (line.size() == 0 || line.size() > kMaxFrameBytes) return std::nullopt;
  auto envelope = impl_->reader.Read(line);
  // Zero is a well-formed number to the envelope reader, so it has to be refused here to keep the
  // promise that a request's id is never 0. The caller gets no id on failure, so AdmitHostLine has
  // nothing to address an error to and reports kTransport.
  if (!envelope || envelope->id == 0) return std::nullopt;
  // The command is moved out, as it may hold whole documents that would be costly to copy.
  return HostRequest{envelope->id, std::move(envelope->command)};
}

// Copies the text into a PaddedBuffer, the only input Read accepts, and builds a reader for this
// one call. Code that reads many lines should keep one HostRequestReader instead.
std::optional<HostRequest> ReadHostRequest(std::string_view line) {
  protocol::PaddedBuffer buf;
  buf.assign(line);
  HostRequestReader reader;
  return reader.Read(buf);
}

}  // namespace morix::broker
