// An agent's one request per connection: `AgentRequest` {protocol, id,
// wait_ms, command} with an `AgentCommand` of ten variants tagged by `op`.
// Every field of every command is required.
//
//   std::optional<AgentRequest> r = ReadAgentRequest(payload);  // nothing: close silently
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/sources/records.h"
#include "common/records.h"
#include "protocol/json_line.h"

namespace morix::broker {

namespace agent {
struct Compile {
  ContextRequest request;
};
struct Revalidate {
  std::string ticket;
};
struct Explain {
  std::string ticket;
};
struct Citations {
  std::string ticket;
  std::string node_id;
};
struct SourceRevision {
  std::string source;
};
struct ProposeSource {
  std::string request_key;
  std::string source;
  broker::SourceRevision expected;
  std::vector<Document> documents;
};
struct ProposalStatus {
  std::string request_key;
};
struct ForgetProposal {
  std::string request_key;
};
struct ForgetTicket {
  std::string ticket;
};
struct SubmitAnswer {
  std::string ticket;
  AnswerDraft draft;
};
}  // namespace agent

using AgentCommand = std::variant<agent::Compile, agent::Revalidate, agent::Explain, agent::Citations,
                                  agent::SourceRevision, agent::ProposeSource, agent::ProposalStatus,
                                  agent::ForgetProposal, agent::ForgetTicket, agent::SubmitAnswer>;

std::string_view AgentCommandName(size_t index);

inline constexpr size_t kMaxAgentRequestBytes = 2097152;
inline constexpr uint64_t kMaxAgentWaitMs = 86400000;

struct AgentRequest {
  std::string protocol;
  uint32_t id = 0;
  uint64_t wait_ms = 0;
  AgentCommand command;
};

// Reads one request frame's payload (1 to 2097152 bytes, white space allowed
// around the value). Nothing for any failure, the envelope rules included
// (protocol exact, id not 0, wait_ms 1 to 86400000).
class AgentRequestReader {
 public:
  AgentRequestReader();
  ~AgentRequestReader();
  AgentRequestReader(const AgentRequestReader&) = delete;
  AgentRequestReader& operator=(const AgentRequestReader&) = delete;

  std::optional<AgentRequest> Read(const protocol::PaddedBuffer& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::optional<AgentRequest> ReadAgentRequest(std::string_view payload);

}  // namespace morix::broker
