/*
 * Turns the bytes of an agent's request into a typed AgentRequest, or nothing. Constexpr field
 * tables pair each JSON key with a struct member, and a tagged table picks the command variant
 * from the op names. The reader checks the payload size, parses through those tables, then applies
 * the envelope rules, so a caller sees either a whole request or none. Tables, op names and the
 * variant share one order, which must be kept when a command is added.
 */
#include "broker/commands/agent_request.h"

#include "broker/commands/record_fields_internal.h"
#include "broker_worker/base/grant_keys.h"
#include "protocol/reader.h"

namespace morix::broker {
namespace {


// The member is itself a record, so AsRecord reads it through that record's own field table; plain
// string members need no such adapter.
inline constexpr auto kCompileFields =
    Fields<agent::Compile>(Field<&agent::Compile::request, AsRecord<kContextRequestFields>>("request"));
inline constexpr auto kRevalidateFields = Fields<agent::Revalidate>(Field<&agent::Revalidate::ticket>("ticket"));
inline constexpr auto kExplainFields = Fields<agent::Explain>(Field<&agent::Explain::ticket>("ticket"));
inline constexpr auto kCitationsFields = Fields<agent::Citations>(Field<&agent::Citations::ticket>("ticket"),
                                                                   Field<&agent::Citations::node_id>("node_id"));
inline constexpr auto kSourceRevisionCommandFields =
    Fields<agent::SourceRevision>(Field<&agent::SourceRevision::source>("source"));
inline constexpr auto kProposeSourceFields = Fields<agent::ProposeSource>(
    Field<&agent::ProposeSource::request_key>("request_key"), Field<&agent::ProposeSource::source>("source"),
    Field<&agent::ProposeSource::expected, AsRecord<kSourceRevisionFields>>("expected"),
    Field<&agent::ProposeSource::documents, AsBrokerDocuments>("documents"));
inline constexpr auto kProposalStatusFields =
    Fields<agent::ProposalStatus>(Field<&agent::ProposalStatus::request_key>("request_key"));
inline constexpr auto kForgetProposalFields =
    Fields<agent::ForgetProposal>(Field<&agent::ForgetProposal::request_key>("request_key"));
inline constexpr auto kForgetTicketFields = Fields<agent::ForgetTicket>(Field<&agent::ForgetTicket::ticket>("ticket"));
inline constexpr auto kSubmitAnswerFields =
    Fields<agent::SubmitAnswer>(Field<&agent::SubmitAnswer::ticket>("ticket"),
                                Field<&agent::SubmitAnswer::draft, AsRecord<kAnswerDraftFields>>("draft"));

// Position is meaning here: AgentCommandName looks names up by variant index, so index 3 gives
// "citations" because agent::Citations is the fourth alternative.
inline constexpr TagNames<AgentCommand> kAgentCommandNames{
    {"compile", "revalidate", "explain", "citations", "source_revision", "propose_source", "proposal_status",
     "forget_proposal", "forget_ticket", "submit_answer"}};

using AsAgentCommand =
    AsTagged<kAgentCommandNames, kCompileFields, kRevalidateFields, kExplainFields, kCitationsFields,
             kSourceRevisionCommandFields, kProposeSourceFields, kProposalStatusFields, kForgetProposalFields,
             kForgetTicketFields, kSubmitAnswerFields>;

inline constexpr auto kAgentRequestFields = Fields<AgentRequest>(
    Field<&AgentRequest::protocol>("protocol"), Field<&AgentRequest::id>("id"),
    Field<&AgentRequest::wait_ms>("wait_ms"), Field<&AgentRequest::command, AsAgentCommand>("command"));

}  // namespace

// Defined here so that the header needs neither the field tables nor the envelope reader.
struct AgentRequestReader::Impl {
  protocol::EnvelopeReader<kAgentRequestFields> reader;
};

AgentRequestReader::AgentRequestReader() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
AgentRequestReader::~AgentRequestReader() = default;

// An index past the last name, 10 or more, gives an empty view, not a read outside the array.
std::string_view AgentCommandName(size_t index) {
  return index < kAgentCommandNames.names.size() ? kAgentCommandNames.names[index] : std::string_view();
}

std::optional<AgentRequest> AgentRequestReader::Read(const protocol::PaddedBuffer& payload) {
  // Size comes first, so an empty or oversized payload is never parsed.
  if (payload.size() == 0 || payload.size() > kMaxAgentRequestBytes) return std::nullopt;
  std::optional<AgentRequest> request = impl_->reader.Read(payload);
  if (!request || request->protocol != runtime::kBrokerProtocol || request->id == 0 || request->wait_ms < 1 ||
      request->wait_ms > kMaxAgentWaitMs) {
    return std::nullopt;
  }
  return request;
}

// Builds a buffer and a reader for one call; a caller with many payloads can keep an
// AgentRequestReader and reuse it.
std::optional<AgentRequest> ReadAgentRequest(std::string_view payload) {
  protocol::PaddedBuffer buf;
  buf.assign(payload);
  AgentRequestReader reader;
  return reader.Read(buf);
}

}  // namespace morix::broker
