// Selection explanations: why a snapshot holds its evidence, made by
// compiling its request again with a step collector and given out only for a
// snapshot equal to that recompilation.
//
//   auto e = ExplainSelection(graph, lines, request, snapshot);
//   Value v = ExplanationToValue(*e);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/value.h"
#include "select/steps.h"
#include "tokenizer/line_counts.h"

namespace morix {

class ContextGraph;

inline constexpr std::string_view kExplanationSchema = "morix.context-selection-explanation.v1";

struct SelectionExplanation {
  std::string schema;
  std::string snapshot_id;
  std::string request_id;
  uint64_t checked_graph_revision = 0;
  std::string tokenizer;
  std::vector<SelectionStep> steps;
};
inline constexpr auto kSelectionExplanationFields = Fields<SelectionExplanation>(
    Field<&SelectionExplanation::schema>("schema"), Field<&SelectionExplanation::snapshot_id>("snapshot_id"),
    Field<&SelectionExplanation::request_id>("request_id"),
    Field<&SelectionExplanation::checked_graph_revision>("checked_graph_revision"),
    Field<&SelectionExplanation::tokenizer>("tokenizer"),
    Field<&SelectionExplanation::steps, AsList<AsRecord<kSelectionStepFields>>>("steps"));

Result<SelectionExplanation> BuildSelectionExplanation(std::string snapshot_id, const ContextRequest& request,
                                                       uint64_t graph_revision, std::vector<SelectionStep> steps);

Value ExplanationToValue(const SelectionExplanation& explanation);

// Every field of both snapshots equal, `id` and `graph_revision` included.
bool SnapshotsIdentical(const ContextSnapshot& a, const ContextSnapshot& b);

// Recompiles `request` with a collector; BaseMismatch unless the result is
// identical to `snapshot`.
Result<SelectionExplanation> ExplainSelection(const ContextGraph& graph, LineCounter& lines,
                                              const ContextRequest& request, const ContextSnapshot& snapshot);

}  // namespace morix
