#include "select/explain.h"

#include "graph/graph.h"
#include "select/compile.h"
#include "select/request.h"
#include "tokenizer/token_cache.h"

namespace morix {

Result<SelectionExplanation> BuildSelectionExplanation(std::string snapshot_id, const ContextRequest& request,
                                                       uint64_t graph_revision, std::vector<SelectionStep> steps) {
  auto request_id = ExplanationRequestDigest(request);
  if (!request_id) return WorkerError::kIntegrity;
  SelectionExplanation e;
  e.schema = std::string(kExplanationSchema);
  e.snapshot_id = std::move(snapshot_id);
  e.request_id = std::move(*request_id);
  e.checked_graph_revision = graph_revision;
  e.tokenizer = std::string(kTokenizerId);
  e.steps = std::move(steps);
  return e;
}

Value ExplanationToValue(const SelectionExplanation& e) {
  Value v = Value::Object();
  v.Set("schema", Value::String(e.schema));
  v.Set("snapshot_id", Value::String(e.snapshot_id));
  v.Set("request_id", Value::String(e.request_id));
  v.Set("checked_graph_revision", Value::U64(e.checked_graph_revision));
  v.Set("tokenizer", Value::String(e.tokenizer));
  Value steps = Value::Array();
  for (const SelectionStep& s : e.steps) {
    Value step = Value::Object();
    step.Set("root_id", Value::String(s.root_id));
    Value added = Value::Array();
    for (const std::string& id : s.added_ids) added.Push(Value::String(id));
    step.Set("added_ids", std::move(added));
    Value signals = Value::Array();
    for (SelectionSignal sig : s.signals) signals.Push(Value::String(std::string(SelectionSignalName(sig))));
    step.Set("signals", std::move(signals));
    steps.Push(std::move(step));
  }
  v.Set("steps", std::move(steps));
  return v;
}

bool SnapshotsIdentical(const ContextSnapshot& a, const ContextSnapshot& b) { return a == b; }

Result<SelectionExplanation> ExplainSelection(const ContextGraph& graph, LineCounter& lines,
                                              const ContextRequest& request, const ContextSnapshot& snapshot) {
  StepCollector steps;
  auto compiled = CompileContext(graph, request, lines, &steps);
  if (!compiled) return compiled.error();
  if (!SnapshotsIdentical(*compiled, snapshot)) return WorkerError::kBaseMismatch;
  return BuildSelectionExplanation(snapshot.id, request, graph.revision(), std::move(steps));
}

}  // namespace morix
