// `init` and the command arms: each passes its fields to one operation of a
// subsystem and turns the outcome into the result value.
#include <type_traits>

#include "common/process.h"
#include "graph/chunk.h"
#include "graph/document.h"
#include "prompt/prompt.h"
#include "review/answer_check.h"
#include "review/claim_keys.h"
#include "select/compile.h"
#include "select/delta.h"
#include "select/explain.h"
#include "select/snapshot.h"
#include "views/context.h"
#include "views/registry.h"
#include "worker/state.h"

namespace morix {
namespace {

// InitResult pushes these into the `capabilities` array in the order written here. A host reads
// this list from the answer to `init`, so a name added or dropped here changes what the worker
// announces.
constexpr std::string_view kCapabilities[] = {
    "context_graph.v1",  "source_replace.v1",        "snapshot_integrity.v1", "answer_review.v1",
    "context_views.v1",  "selection_explanation.v1", "document_boundaries.v1"};

// Takes nothing from the command, so each successful `init` gets the same object. The two byte
// limits are the constants RunContextWorker itself applies: kMaxFrameBytes bounds its line reader
// and kMaxResponseBytes is compared with each finished response line.
Value InitResult() {
  Value v = Value::Object();
  Value caps = Value::Array();
  for (std::string_view c : kCapabilities) caps.Push(Value::String(std::string(c)));
  v.Set("capabilities", std::move(caps));
  v.Set("core_version", Value::String(std::string(kCoreVersion)));
  v.Set("max_frame_bytes", Value::U64(kMaxFrameBytes));
  v.Set("max_response_bytes", Value::U64(kMaxResponseBytes));
  v.Set("protocol", Value::String(std::string(kWorkerProtocol)));
  v.Set("tokenizer", Value::String(std::string(kTokenizerId)));
  return v;
}

// An operation's outcome as an arm's result: its value written by `write`,
// or its error unchanged.
template <class T, class W>
Result<Value> Answer(Result<T> outcome, W&& write) {
  // `write` runs only on success, and receives the value by move; an error skips it and keeps its
  // kind.
  if (!outcome) return outcome.error();
  return write(std::move(*outcome));
}

// Writes a record of `Table` as its value, moving its texts.
template <const auto& Table>
constexpr auto kAsValue = [](auto record) { return RecordValue<Table>(std::move(record)); };

// A false from the graph is still a success: the response carries `ok` true with `result` false.
// Only an error turns `ok` false.
Result<Value> Boolean(Result<bool> r) {
  return Answer(std::move(r), [](bool b) { return Value::Bool(b); });
}

// Chunks are copied only when their texts alone fit the response limit:
// heavy overlap lets 4096 chunks of a 16 MiB text ask for gigabytes, and a
// response that large ends the loop unwritten anyway.
Result<Value> Chunks(WorkerState& s, const Document& doc, Result<std::vector<ChunkSpan>> plan) {
  if (!plan) return plan.error();
  uint64_t bytes = 0;
  // Bytes shared by overlapping chunks count once for each chunk that holds them. 4096 chunks of
  // 16384 bytes sum to 67108864, exactly the limit, and pass; one byte more does not. The sum
  // needs 64 bits, since 4096 spans of 16 MiB come to 68719476736.
  for (const ChunkSpan& span : *plan) bytes += span.length;
  if (bytes > kMaxResponseBytes) {
    // The null below is never sent: RunContextWorker tests this flag right after HandleCommand and
    // returns before it builds a response. Returning without the flag would answer the host with a
    // successful null.
    s.response_over_limit = true;
    return Value::Null();
  }
  // The sum above leaves out field names and JSON escapes, so a plan that passes may still give a
  // response over the limit; the loop measures the finished line again.
  return DocumentsToValue(MaterializeChunks(doc, *plan));
}

Value Stats(WorkerState& s) {
  // One call supplies all four cache figures, so they describe the same moment.
  TokenCacheStats c = s.cache->Stats();
  Value cache = Value::Object();
  cache.Set("hits", Value::U64(c.hits));
  cache.Set("misses", Value::U64(c.misses));
  cache.Set("entries", Value::U64(c.entries));
  cache.Set("text_bytes", Value::U64(c.text_bytes));
  Value v = Value::Object();
  v.Set("cache", std::move(cache));
  v.Set("documents", Value::U64(s.graph.document_count()));
  v.Set("revision", Value::U64(s.graph.revision()));
  return v;
}

// A compiled snapshot comes sealed with its rendered text and is not
// verified again; any other is verified here.
template <class Snapshot>
Result<Value> SnapshotResult(WorkerState& s, Result<Snapshot> snapshot) {
  // The snapshot's type is left as the operation returned it, because that type selects how
  // BuildSnapshotResult treats it on the next line.
  if (!snapshot) return snapshot.error();
  return BuildSnapshotResult(std::move(*snapshot), s.lines);
}

}  // namespace

Result<Initialized> InitializeWorker(protocol::InitCommand& command) {
  const Limits& l = command.limits;
  // The domain must be 1 to 256 bytes long; size() counts bytes, not characters. This has to come
  // before the domain is moved into the graph below.
  if (command.domain.empty() || command.domain.size() > 256) return WorkerError::kInvalidInput;
  // The zero checks read the converted limits, so they test the very values that
  // ContextGraph::Create receives.
  GraphLimits limits = GraphLimits::From(l);
  if (limits.max_documents == 0 || limits.max_document_bytes == 0 || limits.max_total_bytes == 0 ||
      limits.max_edges_per_document == 0 || limits.max_edges == 0) {
    return WorkerError::kInvalidInput;
  }
  auto graph = ContextGraph::Create(std::move(command.domain), limits);
  if (!graph) return graph.error();
  // The defaults, 2048 entries and 8388608 bytes of text, stand in only for absent fields; a zero
  // sent by the host is passed on as zero. Whatever the reason Create fails, the answer is
  // kTokenizer.
  auto cache = TokenCountCache::Create(l.cache_entries.value_or(2048), l.cache_text_bytes.value_or(8388608));
  if (!cache) return WorkerError::kTokenizer;
  Initialized out;
  // State is built only after the graph and the cache both exist. A failed `init` therefore leaves
  // the loop without state, and the host may send another `init`.
  out.state = std::make_unique<WorkerState>(std::move(*graph), std::move(*cache));
  out.result = InitResult();
  return out;
}

// Visits the command by mutable reference, and several arms move documents, specs or snapshots out
// of it. The caller must not read the command's fields afterwards; the loop uses only the
// request's id, which lies outside it.
Result<Value> HandleCommand(WorkerState& s, protocol::Command& command) {
  return std::visit(
      [&s](auto& c) -> Result<Value> {
        using C = std::decay_t<decltype(c)>;
        // Reached only when state already exists, as the loop handles the first `init` itself. The
        // existing graph, cache and views stay as they are.
        if constexpr (std::is_same_v<C, protocol::InitCommand>) {
          return WorkerError::kInvalidInput;
        } else if constexpr (std::is_same_v<C, protocol::UpsertCommand>) {
          return Boolean(s.graph.Upsert(std::move(c.document)));
        } else if constexpr (std::is_same_v<C, protocol::ReplaceSourceCommand>) {
          return Answer(s.graph.ReplaceSource(c.source, std::move(c.documents)), kAsValue<kReplaceSummaryFields>);
        } else if constexpr (std::is_same_v<C, protocol::RemoveCommand>) {
          return Boolean(s.graph.Remove(c.node_id));
        } else if constexpr (std::is_same_v<C, protocol::LinkCommand>) {
          return Boolean(s.graph.Link(c.from, c.to, c.kind));
        } else if constexpr (std::is_same_v<C, protocol::UnlinkCommand>) {
          return Boolean(s.graph.Unlink(c.from, c.to, c.kind));
        } else if constexpr (std::is_same_v<C, protocol::ChunksCommand>) {
          // Spans are positions in the document they were planned from, so the planner and Chunks
          // must be given the same, unmoved document.
          return Chunks(s, c.document, PlanChunks(c.document, c.max_lines, c.overlap_lines));
        } else if constexpr (std::is_same_v<C, protocol::ChunksAtLinesCommand>) {
          return Chunks(s, c.document, PlanChunksAtLines(c.document, c.starts));
        } else if constexpr (std::is_same_v<C, protocol::StatsCommand>) {
          return Stats(s);
        } else if constexpr (std::is_same_v<C, protocol::ClearCacheCommand>) {
          MORIX_TRY(s.lines.Clear());
          return Value::Null();
        } else if constexpr (std::is_same_v<C, protocol::CompileCommand>) {
          return SnapshotResult(s, CompileSealedContext(s.graph, c.request, s.lines, nullptr));
        } else if constexpr (std::is_same_v<C, protocol::ExplainCommand>) {
          return Answer(ExplainSelection(s.graph, s.lines, c.request, c.snapshot),
                        kAsValue<kSelectionExplanationFields>);
        } else if constexpr (std::is_same_v<C, protocol::VerifyCommand>) {
          // The snapshot comes straight from the command, with no Result to unwrap, so this arm
          // skips SnapshotResult.
          return BuildSnapshotResult(std::move(c.snapshot), s.lines);
        } else if constexpr (std::is_same_v<C, protocol::PromptViewCommand>) {
          return Answer(RenderPrompt(c.snapshot, c.max_tokens, s.lines), kAsValue<kContextPromptFields>);
        } else if constexpr (std::is_same_v<C, protocol::VerifyPromptCommand>) {
          // Verification must finish before the prompt is moved out on the next line. On success
          // the host gets its own prompt back as the result.
          MORIX_TRY(VerifyPrompt(c.prompt, c.snapshot, s.lines));
          return kAsValue<kContextPromptFields>(std::move(c.prompt));
        } else if constexpr (std::is_same_v<C, protocol::ResolveCitationCommand>) {
          return Answer(ResolvePromptCitation(c.snapshot, c.prompt, c.reference, s.lines), CitationsToValue);
        } else if constexpr (std::is_same_v<C, protocol::DeltaCommand>) {
          return Answer(ComputeContextDelta(c.base, c.target, s.lines), kAsValue<kContextDeltaFields>);
        } else if constexpr (std::is_same_v<C, protocol::ApplyDeltaCommand>) {
          return SnapshotResult(s, ApplyContextDelta(c.base, c.delta, s.lines));
        } else if constexpr (std::is_same_v<C, protocol::ReviewKeysCommand>) {
          return Answer(ReviewKeys(c.draft), ReviewKeysToValue);
        } else if constexpr (std::is_same_v<C, protocol::CheckAnswerCommand>) {
          // Takes a request, where the view check in the last arm judges the snapshot carried in
          // the command's context.
          return Answer(CheckAnswer(s.graph, c.request, c.draft, c.reviews, c.policy, s.lines),
                        kAsValue<kAnswerReviewFields>);
        } else if constexpr (std::is_same_v<C, protocol::DefineViewCommand>) {
          return Answer(s.views.DefineView(std::move(c.spec)), kAsValue<kContextViewHandleFields>);
        } else if constexpr (std::is_same_v<C, protocol::RevokeViewCommand>) {
          // RevokeView returns a plain bool and has no error to pass on, hence no Boolean here.
          return Value::Bool(s.views.RevokeView(c.view_id));
        } else if constexpr (std::is_same_v<C, protocol::CompileViewCommand>) {
          return Answer(CompileRenderedView(s.views, s.graph, c.view, c.request, s.lines),
                        kAsValue<kRenderedViewContextFields>);
        } else if constexpr (std::is_same_v<C, protocol::ExplainViewCommand>) {
          return Answer(ExplainViewContext(s.views, s.graph, c.view, c.context, s.lines),
                        kAsValue<kSelectionExplanationFields>);
        } else if constexpr (std::is_same_v<C, protocol::ReplaceViewSourceCommand>) {
          return Answer(ReplaceViewSource(s.views, s.graph, c.view, c.source, std::move(c.documents)),
                        kAsValue<kReplaceSummaryFields>);
        } else {
          // This arm has no condition of its own. The assertion makes a command type newly added
          // to the variant stop the build instead of being handled as a view answer check.
          static_assert(std::is_same_v<C, protocol::CheckViewAnswerCommand>);
          // A view's answer check spans two subsystems: the view proves the
          // context, the review judges the draft against its snapshot.
          MORIX_TRY(RevalidateViewContext(s.views, s.graph, c.view, c.context, s.lines));
          return Answer(CheckAnswerDraft(s.graph, c.context.snapshot, c.draft, c.reviews, c.policy),
                        [&](AnswerReview review) {
                          // Answer calls this before it returns, so the references captured to `c`
                          // and `s` are still valid. The revision is read once the review has
                          // succeeded.
                          return RecordValue<kViewAssessmentFields>(
                              ViewAssessment{c.context.id, s.graph.revision(), std::move(review)});
                        });
        }
      },
      command);
}

}  // namespace morix
