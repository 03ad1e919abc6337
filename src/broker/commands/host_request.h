// The host's requests to the broker: one `HostRequest` per line, `id` and a
// `HostCommand` of twenty variants tagged by `op`. Reading checks shape and
// JSON types only; every value rule belongs to the command that runs.
//
//   std::optional<HostRequest> r = ReadHostRequest(line);   // nothing: unreadable line
//   if (std::holds_alternative<host::Close>(r->command)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/sources/records.h"
#include "broker_worker/base/config.h"
#include "common/records.h"
#include "protocol/json_line.h"

namespace morix::broker {

// The bodies of the host commands, fields in declaration order.
namespace host {
struct Init {
  std::string domain;
  runtime::GraphOptions graph;
  runtime::BrokerLimits retention;
  runtime::QueueLimits queues;
  runtime::TransportLimits transport;
  std::optional<runtime::BrokerStorageOptions> storage;  // null or absent: in memory
};
struct Grant {
  runtime::AgentGrantSpec spec;
  runtime::AgentQueueLimits queue;
};
struct Revoke {
  std::string agent;
};
struct SourceRevision {
  std::string source;
};
struct ReplaceSource {
  std::string source;
  broker::SourceRevision expected;
  std::vector<Document> documents;
  SourceProvenance provenance;
};
struct BeginSourceReplace {
  std::string source;
  broker::SourceRevision expected;
  SourceProvenance provenance;
  uint64_t lease_ms = 0;
};
struct AppendSourceDocuments {
  SourceTransaction transaction;
  std::vector<Document> documents;
};
struct CommitSourceReplace {
  SourceTransaction transaction;
};
struct AbortSourceReplace {
  SourceTransaction transaction;
};
struct ChunksAtLines {
  Document document;
  std::vector<uint64_t> starts;
};
struct Provenance {
  std::string source;
};
struct SetEdge {
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::kRequires;
  bool present = false;
  RevisionMap expected;
};
struct Proposal {
  std::string proposal_id;
};
struct AdmitProposal {
  std::string proposal_id;
  SourceProvenance provenance;
};
struct RejectProposal {
  std::string proposal_id;
};
struct Submission {
  std::string ticket;
};
struct CheckAnswer {
  std::string ticket;
  std::string submission_id;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
};
struct BindExecution {
  std::string ticket;
  std::string submission_id;
  std::string effect_id;
  std::string intent_digest;
  ExecutionReview review;
};
struct TakeExecutionHandoff {
  ExecutionBinding binding;
  ExecutionReview review;
};
struct Close {};
}  // namespace host

// In variant order; the index is the command's place in the op table.
using HostCommand =
    std::variant<host::Init, host::Grant, host::Revoke, host::SourceRevision, host::ReplaceSource,
                 host::BeginSourceReplace, host::AppendSourceDocuments, host::CommitSourceReplace,
                 host::AbortSourceReplace, host::ChunksAtLines, host::Provenance, host::SetEdge, host::Proposal,
                 host::AdmitProposal, host::RejectProposal, host::Submission, host::CheckAnswer, host::BindExecution,
                 host::TakeExecutionHandoff, host::Close>;

// The `op` name of each variant, by index.
std::string_view HostCommandName(size_t index);

struct HostRequest {
  uint32_t id = 0;  // never 0
  HostCommand command;
};

// Reads one host line (its line feed included): an object with `id` and
// `command` in either order or a two-element array, then only white space.
// Nothing for any failure (length, syntax, shape, type, id 0); no detail.
// One reader serves a whole channel, reusing its parser.
class HostRequestReader {
 public:
  HostRequestReader();
  ~HostRequestReader();
  HostRequestReader(const HostRequestReader&) = delete;
  HostRequestReader& operator=(const HostRequestReader&) = delete;

  std::optional<HostRequest> Read(const protocol::PaddedBuffer& line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same with a reader of its own (tests, fuzzing).
std::optional<HostRequest> ReadHostRequest(std::string_view line);

}  // namespace morix::broker
