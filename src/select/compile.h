// Context compilation: a ContextRequest against the graph into a sealed and
// verified ContextSnapshot of evidence within the token budget and the block
// limit, recording one SelectionStep per admitted root when asked to.
//
//   auto snapshot = CompileContext(graph, request, line_counter, /*steps=*/nullptr);
#pragma once

#include "common/error.h"
#include "common/records.h"
#include "select/snapshot.h"
#include "select/steps.h"
#include "tokenizer/line_counts.h"

namespace morix {

class ContextGraph;

// The omission marker between the query windows of an excerpted block.
inline constexpr std::string_view kOmissionMarker = "\n[\xE2\x80\xA6 omitted \xE2\x80\xA6]\n";

// Never changes the graph. Token counts go through `lines` (and its cache).
// After a failure, whatever `steps` received is incomplete. Errors, in the
// order of the steps that raise them: `InvalidInput` (request checks),
// `LimitExceeded` (query terms, required closures), `RequiredUnavailable`
// (a required closure), `BudgetUnsatisfiable` (the required evidence),
// `Integrity` (a block or the seal).
Result<ContextSnapshot> CompileContext(const ContextGraph& graph, const ContextRequest& request,
                                       LineCounter& lines, StepCollector* steps);

// The same compilation, keeping the rendered evidence its seal check
// produced, for an answer that carries both.
Result<SealedSnapshot> CompileSealedContext(const ContextGraph& graph, const ContextRequest& request,
                                            LineCounter& lines, StepCollector* steps);

}  // namespace morix
