/*
 * Explains a snapshot by compiling its request again with a step collector and comparing the
 * outcome with the snapshot given. Only when the two are equal are the collected steps wrapped,
 * together with a digest of the request, into the explanation record.
 */
#include "select/explain.h"

#include "graph/graph.h"
#include "select/compile.h"
#include "select/request.h"
#include "tokenizer/token_cache.h"

namespace morix {

Result<SelectionExplanation> BuildSelectionExplanation(std::string snapshot_id, const ContextRequest& request,
                                                       uint64_t graph_revision, std::vector<SelectionStep> steps) {
  auto request_id = ExplanationRequestDigest(request);
  // Whatever error the digest gave is replaced by Integrity.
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

Value ExplanationToValue(const SelectionExplanation& e) { return RecordValue<kSelectionExplanationFields>(e); }

bool SnapshotsIdentical(const ContextSnapshot& a, const ContextSnapshot& b) { return a == b; }

Result<SelectionExplanation> ExplainSelection(const ContextGraph& graph, LineCounter& lines,
                                              const ContextRequest& request, const ContextSnapshot& snapshot) {
  StepCollector steps;
  auto compiled = CompileContext(graph, request, lines, &steps);
  // Steps gathered before a failure are partial and are dropped with this return.
  if (!compiled) return compiled.error();
  // The comparison includes the graph revision, so a graph that has moved on since the snapshot
  // gives BaseMismatch even if the evidence is the same.
  if (!SnapshotsIdentical(*compiled, snapshot)) return WorkerError::kBaseMismatch;
  return BuildSelectionExplanation(snapshot.id, request, graph.revision(), std::move(steps));
}

}  // namespace morix
