// Context compilation: a ContextRequest against the graph into a sealed and
// verified ContextSnapshot of evidence within the token budget and the block
// limit, recording one SelectionStep per admitted root when asked to.
//
//   auto snapshot = CompileContext(graph, request, line_counter, /*steps=*/nullptr);
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "select/snapshot.h"
#include "select/steps.h"
#include "tokenizer/line_counts.h"

namespace morix {

class ContextGraph;

// The omission marker between the query windows of an excerpted block.
inline constexpr std::string_view kOmissionMarker = "\n[\xE2\x80\xA6 omitted \xE2\x80\xA6]\n";

// A request's allowed set resolved against one graph state, for a caller
// that keeps one set over many compilations: per graph slot, whether the
// document there may be seen, and how many may. Only documents can be in it.
struct ResolvedAllowed {
  std::vector<uint8_t> slots;  // one entry per graph slot
  uint64_t count = 0;          // the nonzero entries
};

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

// The same compilation with `allowed` standing in for the request's own
// allowed set (which it ignores): the result of the list of the documents
// `allowed` holds. Integrity first when `allowed` was not made for a graph of
// this many slots; then the errors above.
Result<SealedSnapshot> CompileSealedContext(const ContextGraph& graph, const ContextRequest& request,
                                            const ResolvedAllowed& allowed, LineCounter& lines,
                                            StepCollector* steps);

}  // namespace morix
