// The context worker's requests: one `Request` per line, holding an id and
// one of 26 commands tagged by `op`. Each command is a record with its field
// table; the tag names and the tables make the command codec.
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
#include "protocol/reader.h"

namespace morix::protocol {

struct InitCommand {
  std::string domain;
  Limits limits;
};
// The quoted strings are the wire names, tied to the members only through the pointers, so
// renaming a member leaves the protocol alone while editing a string changes it. Of the two
// fields, only limits is marked kDefaulted.
inline constexpr auto kInitFields =
    Fields<InitCommand>(Field<&InitCommand::domain>("domain"),
                        Field<&InitCommand::limits, AsRecord<kLimitsFields>>("limits", Mark::kDefaulted));

struct UpsertCommand {
  Document document;
};
inline constexpr auto kUpsertFields =
    Fields<UpsertCommand>(Field<&UpsertCommand::document, AsRecord<kDocumentFields>>("document"));

// The source is named apart from the documents, so a request with an empty list still says which
// source it is about.
struct ReplaceSourceCommand {
  std::string source;
  std::vector<Document> documents;
};
inline constexpr auto kReplaceSourceFields = Fields<ReplaceSourceCommand>(
    Field<&ReplaceSourceCommand::source>("source"), Field<&ReplaceSourceCommand::documents, AsDocuments>("documents"));

struct RemoveCommand {
  std::string node_id;
};
inline constexpr auto kRemoveFields = Fields<RemoveCommand>(Field<&RemoveCommand::node_id>("node_id"));

// An edge is named by both ends and its kind. kRequires is only the member's initial value: the
// kind field has no kDefaulted mark, unlike limits in InitCommand.
struct LinkCommand {
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::kRequires;
};
inline constexpr auto kLinkFields =
    Fields<LinkCommand>(Field<&LinkCommand::from>("from"), Field<&LinkCommand::to>("to"),
                        Field<&LinkCommand::kind, AsEnum<kEdgeKindNames>>("kind"));

// Has the same three members as LinkCommand but must be a type of its own, because the variant's
// index is what tells the two commands apart.
struct UnlinkCommand {
  std::string from;
  std::string to;
  EdgeKind kind = EdgeKind::kRequires;
};
inline constexpr auto kUnlinkFields =
    Fields<UnlinkCommand>(Field<&UnlinkCommand::from>("from"), Field<&UnlinkCommand::to>("to"),
                          Field<&UnlinkCommand::kind, AsEnum<kEdgeKindNames>>("kind"));

struct CompileCommand {
  ContextRequest request;
};
inline constexpr auto kCompileFields =
    Fields<CompileCommand>(Field<&CompileCommand::request, AsRecord<kContextRequestFields>>("request"));

// The snapshot travels whole instead of by id, so the command holds both inputs itself.
struct ExplainCommand {
  ContextRequest request;
  ContextSnapshot snapshot;
};
inline constexpr auto kExplainFields =
    Fields<ExplainCommand>(Field<&ExplainCommand::request, AsRecord<kContextRequestFields>>("request"),
                           Field<&ExplainCommand::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"));

struct ReviewKeysCommand {
  AnswerDraft draft;
};
inline constexpr auto kReviewKeysFields =
    Fields<ReviewKeysCommand>(Field<&ReviewKeysCommand::draft, AsRecord<kAnswerDraftFields>>("draft"));

struct CheckAnswerCommand {
  ContextRequest request;
  AnswerDraft draft;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
};
// Only policy is marked kDefaulted. The reviews field is not, although its member starts out as an
// empty vector.
inline constexpr auto kCheckAnswerFields = Fields<CheckAnswerCommand>(
    Field<&CheckAnswerCommand::request, AsRecord<kContextRequestFields>>("request"),
    Field<&CheckAnswerCommand::draft, AsRecord<kAnswerDraftFields>>("draft"),
    Field<&CheckAnswerCommand::reviews, AsClaimReviews>("reviews"),
    Field<&CheckAnswerCommand::policy, AsRecord<kAnswerPolicyFields>>("policy", Mark::kDefaulted));

struct ChunksCommand {
  Document document;
  uint64_t max_lines = 0;
  uint64_t overlap_lines = 0;
};
// The table does not relate the two counts to each other, so how an overlap at or above max_lines
// is treated is up to the code that runs the command.
inline constexpr auto kChunksFields = Fields<ChunksCommand>(
    Field<&ChunksCommand::document, AsRecord<kDocumentFields>>("document"),
    Field<&ChunksCommand::max_lines>("max_lines"), Field<&ChunksCommand::overlap_lines>("overlap_lines"));

// Gives explicit starting lines where ChunksCommand gives a size and an overlap. The table fixes
// neither order nor range for them, so the code that runs the command cannot assume either from
// here.
struct ChunksAtLinesCommand {
  Document document;
  std::vector<uint64_t> starts;
};
inline constexpr auto kChunksAtLinesFields =
    Fields<ChunksAtLinesCommand>(Field<&ChunksAtLinesCommand::document, AsRecord<kDocumentFields>>("document"),
                                 Field<&ChunksAtLinesCommand::starts>("starts"));

struct VerifyCommand {
  ContextSnapshot snapshot;
};
inline constexpr auto kVerifyFields =
    Fields<VerifyCommand>(Field<&VerifyCommand::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"));

// The initial 0 lies outside the 1..1,000,000 that RenderPrompt accepts, so it cannot pass there
// as a real budget.
struct PromptViewCommand {
  ContextSnapshot snapshot;
  uint64_t max_tokens = 0;
};
inline constexpr auto kPromptViewFields =
    Fields<PromptViewCommand>(Field<&PromptViewCommand::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"),
                              Field<&PromptViewCommand::max_tokens>("max_tokens"));

// No token limit is sent separately, as VerifyPrompt re-renders with the max_tokens held in the
// prompt.
struct VerifyPromptCommand {
  ContextSnapshot snapshot;
  ContextPrompt prompt;
};
inline constexpr auto kVerifyPromptFields =
    Fields<VerifyPromptCommand>(Field<&VerifyPromptCommand::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"),
                                Field<&VerifyPromptCommand::prompt, AsRecord<kContextPromptFields>>("prompt"));

// Holds the inputs of ResolvePromptCitation: reference is a label such as "c1", which has meaning
// only together with the prompt whose label map carries it.
struct ResolveCitationCommand {
  ContextSnapshot snapshot;
  ContextPrompt prompt;
  std::string reference;
};
inline constexpr auto kResolveCitationFields = Fields<ResolveCitationCommand>(
    Field<&ResolveCitationCommand::snapshot, AsRecord<kContextSnapshotFields>>("snapshot"),
    Field<&ResolveCitationCommand::prompt, AsRecord<kContextPromptFields>>("prompt"),
    Field<&ResolveCitationCommand::reference>("reference"));

// Base and target have the same type, so the compiler would not notice a swap; the wire names are
// what keeps them apart.
struct DeltaCommand {
  ContextSnapshot base;
  ContextSnapshot target;
};
inline constexpr auto kDeltaFields =
    Fields<DeltaCommand>(Field<&DeltaCommand::base, AsRecord<kContextSnapshotFields>>("base"),
                         Field<&DeltaCommand::target, AsRecord<kContextSnapshotFields>>("target"));

struct ApplyDeltaCommand {
  ContextSnapshot base;
  ContextDelta delta;
};
inline constexpr auto kApplyDeltaFields =
    Fields<ApplyDeltaCommand>(Field<&ApplyDeltaCommand::base, AsRecord<kContextSnapshotFields>>("base"),
                              Field<&ApplyDeltaCommand::delta, AsRecord<kContextDeltaFields>>("delta"));

// Holds nothing, yet needs its own type and its own empty table, since each alternative of Command
// takes one place in the variant, in kCommandNames and in AsCommand.
struct StatsCommand {};
inline constexpr auto kStatsFields = Fields<StatsCommand>();

// Sharing one empty type with StatsCommand would put it in the variant twice, and std::get by type
// does not compile then.
struct ClearCacheCommand {};
inline constexpr auto kClearCacheFields = Fields<ClearCacheCommand>();

struct DefineViewCommand {
  ContextViewSpec spec;
};
inline constexpr auto kDefineViewFields =
    Fields<DefineViewCommand>(Field<&DefineViewCommand::spec, AsRecord<kContextViewSpecFields>>("spec"));

// Takes the bare view_id, where the commands that compile, explain, replace or check through a
// view carry a ContextViewHandle.
struct RevokeViewCommand {
  std::string view_id;
};
inline constexpr auto kRevokeViewFields = Fields<RevokeViewCommand>(Field<&RevokeViewCommand::view_id>("view_id"));

struct CompileViewCommand {
  ContextViewHandle view;
  ContextRequest request;
};
inline constexpr auto kCompileViewFields =
    Fields<CompileViewCommand>(Field<&CompileViewCommand::view, AsRecord<kContextViewHandleFields>>("view"),
                               Field<&CompileViewCommand::request, AsRecord<kContextRequestFields>>("request"));

// Pairs a handle with a ContextView, where ExplainCommand pairs a request with a ContextSnapshot.
// The wire name "view" means the handle and "context" the ContextView, which are easy to mix up.
struct ExplainViewCommand {
  ContextViewHandle view;
  ContextView context;
};
inline constexpr auto kExplainViewFields =
    Fields<ExplainViewCommand>(Field<&ExplainViewCommand::view, AsRecord<kContextViewHandleFields>>("view"),
                               Field<&ExplainViewCommand::context, AsRecord<kContextViewFields>>("context"));

struct ReplaceViewSourceCommand {
  ContextViewHandle view;
  std::string source;
  std::vector<Document> documents;
};
inline constexpr auto kReplaceViewSourceFields =
    Fields<ReplaceViewSourceCommand>(Field<&ReplaceViewSourceCommand::view, AsRecord<kContextViewHandleFields>>("view"),
                                     Field<&ReplaceViewSourceCommand::source>("source"),
                                     Field<&ReplaceViewSourceCommand::documents, AsDocuments>("documents"));

// Differs from CheckAnswerCommand in its first members: a handle and a context take the place of
// the request. Draft, reviews and policy are read the same way in both, so a change to one of
// those formats reaches both commands.
struct CheckViewAnswerCommand {
  ContextViewHandle view;
  ContextView context;
  AnswerDraft draft;
  std::vector<ClaimReview> reviews;
  AnswerPolicy policy;
};
inline constexpr auto kCheckViewAnswerFields = Fields<CheckViewAnswerCommand>(
    Field<&CheckViewAnswerCommand::view, AsRecord<kContextViewHandleFields>>("view"),
    Field<&CheckViewAnswerCommand::context, AsRecord<kContextViewFields>>("context"),
    Field<&CheckViewAnswerCommand::draft, AsRecord<kAnswerDraftFields>>("draft"),
    Field<&CheckViewAnswerCommand::reviews, AsClaimReviews>("reviews"),
    Field<&CheckViewAnswerCommand::policy, AsRecord<kAnswerPolicyFields>>("policy", Mark::kDefaulted));

// In declaration order: the index of a variant is its command index.
using Command =
    std::variant<InitCommand, UpsertCommand, ReplaceSourceCommand, RemoveCommand, LinkCommand, UnlinkCommand,
                 CompileCommand, ExplainCommand, ReviewKeysCommand, CheckAnswerCommand, ChunksCommand,
                 ChunksAtLinesCommand, VerifyCommand, PromptViewCommand, VerifyPromptCommand, ResolveCitationCommand,
                 DeltaCommand, ApplyDeltaCommand, StatsCommand, ClearCacheCommand, DefineViewCommand, RevokeViewCommand,
                 CompileViewCommand, ExplainViewCommand, ReplaceViewSourceCommand, CheckViewAnswerCommand>;

// Matched to Command and AsCommand by position alone: "init" is 0, "stats" is 18 and
// "check_view_answer" is 25. A new command goes into the same place in all three lists. Swapping
// two names here still compiles but pairs each name with the other's record and table.
inline constexpr TagNames<Command> kCommandNames{{
    "init", "upsert", "replace_source", "remove", "link", "unlink", "compile", "explain", "review_keys",
    "check_answer", "chunks", "chunks_at_lines", "verify", "prompt_view", "verify_prompt", "resolve_citation",
    "delta", "apply_delta", "stats", "clear_cache", "define_view", "revoke_view", "compile_view", "explain_view",
    "replace_view_source", "check_view_answer"}};

using AsCommand =
    AsTagged<kCommandNames, kInitFields, kUpsertFields, kReplaceSourceFields, kRemoveFields, kLinkFields, kUnlinkFields,
             kCompileFields, kExplainFields, kReviewKeysFields, kCheckAnswerFields, kChunksFields, kChunksAtLinesFields,
             kVerifyFields, kPromptViewFields, kVerifyPromptFields, kResolveCitationFields, kDeltaFields,
             kApplyDeltaFields, kStatsFields, kClearCacheFields, kDefineViewFields, kRevokeViewFields,
             kCompileViewFields, kExplainViewFields, kReplaceViewSourceFields, kCheckViewAnswerFields>;

// The `op` names, by command index.
constexpr std::string_view CommandName(size_t index) {
  // Indexes run from 0 to 25. Anything above gives an empty view, and so does std::variant_npos,
  // the index of a valueless variant, as it is the largest size_t.
  return index < kCommandNames.names.size() ? kCommandNames.names[index] : std::string_view();
}

using Request = Envelope<Command>;
inline constexpr const auto& kRequestFields = kEnvelopeFields<AsCommand>;

// Reads request lines. Holds one parser, reused across lines; the reader is
// built once, in command_reader.cpp.
class RequestReader {
 public:
  // `line` may end with its line feed. nullopt when the line is refused.
  std::optional<Request> Read(const PaddedBuffer& line);

 private:
  // Each Read works through this one member, so threads must not call Read on the same
  // RequestReader at once.
  EnvelopeReader<kRequestFields> reader_;
};

}  // namespace morix::protocol
