// The context worker's requests: one `Request` per line, holding an id and
// one of 26 commands tagged by `op`.
//
//   RequestReader reader;
//   std::optional<Request> req = reader.Read(line);  // nullopt: malformed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/records.h"
#include "protocol/json_line.h"

namespace morix {

struct InitCommand {
  std::string domain;
  Limits limits;
};
struct UpsertCommand {
  Document document;
};
struct ReplaceSourceCommand {
  std::string source;
  std::vector<Document> documents;
};
struct RemoveCommand {
  std::string node_id;
};
struct LinkCommand {
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::kRequires;
};
struct UnlinkCommand {
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::kRequires;
};
struct CompileCommand {
  ContextRequest request;
};
struct ExplainCommand {
  ContextRequest request;
  ContextSnapshot snapshot;
};
struct ReviewKeysCommand {
  AnswerDraft draft;
};
struct CheckAnswerCommand {
  ContextRequest request;
  AnswerDraft draft;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
};
struct ChunksCommand {
  Document document;
  uint64_t max_lines = 0;
  uint64_t overlap_lines = 0;
};
struct ChunksAtLinesCommand {
  Document document;
  std::vector<uint64_t> starts;
};
struct VerifyCommand {
  ContextSnapshot snapshot;
};
struct PromptViewCommand {
  ContextSnapshot snapshot;
  uint64_t max_tokens = 0;
};
struct VerifyPromptCommand {
  ContextSnapshot snapshot;
  ContextPrompt prompt;
};
struct ResolveCitationCommand {
  ContextSnapshot snapshot;
  ContextPrompt prompt;
  std::string reference;
};
struct DeltaCommand {
  ContextSnapshot base;
  ContextSnapshot target;
};
struct ApplyDeltaCommand {
  ContextSnapshot base;
  ContextDelta delta;
};
struct StatsCommand {};
struct ClearCacheCommand {};
struct DefineViewCommand {
  ContextViewSpec spec;
};
struct RevokeViewCommand {
  std::string view_id;
};
struct CompileViewCommand {
  ContextViewHandle view;
  ContextRequest request;
};
struct ExplainViewCommand {
  ContextViewHandle view;
  ContextView context;
};
struct ReplaceViewSourceCommand {
  ContextViewHandle view;
  std::string source;
  std::vector<Document> documents;
};
struct CheckViewAnswerCommand {
  ContextViewHandle view;
  ContextView context;
  AnswerDraft draft;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
};

// In declaration order: the index of a variant is its command index.
using Command = std::variant<InitCommand, UpsertCommand, ReplaceSourceCommand, RemoveCommand, LinkCommand,
                             UnlinkCommand, CompileCommand, ExplainCommand, ReviewKeysCommand,
                             CheckAnswerCommand, ChunksCommand, ChunksAtLinesCommand, VerifyCommand,
                             PromptViewCommand, VerifyPromptCommand, ResolveCitationCommand, DeltaCommand,
                             ApplyDeltaCommand, StatsCommand, ClearCacheCommand, DefineViewCommand,
                             RevokeViewCommand, CompileViewCommand, ExplainViewCommand,
                             ReplaceViewSourceCommand, CheckViewAnswerCommand>;

// The `op` names, by command index.
std::string_view CommandName(size_t index);

struct Request {
  uint32_t id = 0;
  Command command;
};

// Reads request lines. Holds one parser, reused across lines.
class RequestReader {
 public:
  // `line` may end with its line feed. nullopt when the line is refused.
  std::optional<Request> Read(const protocol::PaddedBuffer& line);

 private:
  protocol::JsonLine parser_;
};

}  // namespace morix
