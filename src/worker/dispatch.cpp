// `init` and the command arms: each passes its fields to one operation of a
// subsystem and turns the outcome into the result value.
#include <type_traits>

#include "graph/chunk.h"
#include "graph/document.h"
#include "prompt/prompt.h"
#include "select/compile.h"
#include "select/delta.h"
#include "select/explain.h"
#include "select/snapshot.h"
#include "common/process.h"
#include "worker/review_arms.h"
#include "worker/state.h"

namespace morix {
namespace {

constexpr std::string_view kCapabilities[] = {
    "context_graph.v1",  "source_replace.v1",        "snapshot_integrity.v1", "answer_review.v1",
    "context_views.v1",  "selection_explanation.v1", "document_boundaries.v1"};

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

Result<Value> Boolean(Result<bool> r) {
  if (!r) return r.error();
  return Value::Bool(*r);
}

// Chunks are copied only when their texts alone fit the response limit:
// heavy overlap lets 4096 chunks of a 16 MiB text ask for gigabytes, and a
// response that large ends the loop unwritten anyway.
Result<Value> Chunks(WorkerState& s, const Document& doc, Result<std::vector<ChunkSpan>> plan) {
  if (!plan) return plan.error();
  uint64_t bytes = 0;
  for (const ChunkSpan& span : *plan) bytes += span.length;
  if (bytes > kMaxResponseBytes) {
    s.response_over_limit = true;
    return Value::Null();
  }
  return DocumentsToValue(MaterializeChunks(doc, *plan));
}

Value Stats(WorkerState& s) {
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
  if (!snapshot) return snapshot.error();
  return BuildSnapshotResult(std::move(*snapshot), s.lines);
}

}  // namespace

Result<Initialized> InitializeWorker(protocol::InitCommand& command) {
  const Limits& l = command.limits;
  if (command.domain.empty() || command.domain.size() > 256) return WorkerError::kInvalidInput;
  GraphLimits limits = GraphLimits::From(l);
  if (limits.max_documents == 0 || limits.max_document_bytes == 0 || limits.max_total_bytes == 0 ||
      limits.max_edges_per_document == 0 || limits.max_edges == 0) {
    return WorkerError::kInvalidInput;
  }
  auto graph = ContextGraph::Create(std::move(command.domain), limits);
  if (!graph) return graph.error();
  auto cache = TokenCountCache::Create(l.cache_entries.value_or(2048), l.cache_text_bytes.value_or(8388608));
  if (!cache) return WorkerError::kTokenizer;
  Initialized out;
  out.state = std::make_unique<WorkerState>(std::move(*graph), std::move(*cache));
  out.result = InitResult();
  return out;
}

Result<Value> HandleCommand(WorkerState& s, protocol::Command& command) {
  return std::visit(
      [&s, &command](auto& c) -> Result<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, protocol::InitCommand>) {
          return WorkerError::kInvalidInput;
        } else if constexpr (std::is_same_v<C, protocol::UpsertCommand>) {
          return Boolean(s.graph.Upsert(std::move(c.document)));
        } else if constexpr (std::is_same_v<C, protocol::ReplaceSourceCommand>) {
          auto r = s.graph.ReplaceSource(c.source, std::move(c.documents));
          if (!r) return r.error();
          return ReplaceSummaryToValue(*r);
        } else if constexpr (std::is_same_v<C, protocol::RemoveCommand>) {
          return Boolean(s.graph.Remove(c.node_id));
        } else if constexpr (std::is_same_v<C, protocol::LinkCommand>) {
          return Boolean(s.graph.Link(c.from, c.to, c.kind));
        } else if constexpr (std::is_same_v<C, protocol::UnlinkCommand>) {
          return Boolean(s.graph.Unlink(c.from, c.to, c.kind));
        } else if constexpr (std::is_same_v<C, protocol::ChunksCommand>) {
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
          auto e = ExplainSelection(s.graph, s.lines, c.request, c.snapshot);
          if (!e) return e.error();
          return ExplanationToValue(*e);
        } else if constexpr (std::is_same_v<C, protocol::VerifyCommand>) {
          return BuildSnapshotResult(std::move(c.snapshot), s.lines);
        } else if constexpr (std::is_same_v<C, protocol::PromptViewCommand>) {
          auto p = RenderPrompt(c.snapshot, c.max_tokens, s.lines);
          if (!p) return p.error();
          return ContextPromptToValue(std::move(*p));
        } else if constexpr (std::is_same_v<C, protocol::VerifyPromptCommand>) {
          MORIX_TRY(VerifyPrompt(c.prompt, c.snapshot, s.lines));
          return ContextPromptToValue(std::move(c.prompt));
        } else if constexpr (std::is_same_v<C, protocol::ResolveCitationCommand>) {
          auto cited = ResolvePromptCitation(c.snapshot, c.prompt, c.reference, s.lines);
          if (!cited) return cited.error();
          return CitationsToValue(*cited);
        } else if constexpr (std::is_same_v<C, protocol::DeltaCommand>) {
          auto d = ComputeContextDelta(c.base, c.target, s.lines);
          if (!d) return d.error();
          return ContextDeltaToValue(std::move(*d));
        } else if constexpr (std::is_same_v<C, protocol::ApplyDeltaCommand>) {
          return SnapshotResult(s, ApplyContextDelta(c.base, c.delta, s.lines));
        } else {
          return HandleReviewCommand(s, command);
        }
      },
      command);
}

}  // namespace morix
