// Snapshot deltas: a newer snapshot expressed against an older one, naming
// blocks by their digests and carrying only the blocks the older one lacks;
// applying a delta rebuilds the newer snapshot and accepts it only under its
// original id.
//
//   auto delta = ComputeContextDelta(base, target, lines);
//   auto rebuilt = ApplyContextDelta(base, *delta, lines);   // == target
#pragma once

#include "common/records.h"
#include "common/error.h"
#include "common/value.h"
#include "tokenizer/line_counts.h"

namespace morix {

// Verifies the target, then the base (so the target's fault is the one
// reported); `BaseMismatch` when domain or policy revision differ.
Result<ContextDelta> ComputeContextDelta(const ContextSnapshot& base, const ContextSnapshot& target,
                                         LineCounter& lines);

// Verifies the base, checks the delta against it, rebuilds and reseals the
// target and verifies the result. `BaseMismatch` when the delta names
// another base; every other fault of the delta is `Integrity`.
Result<ContextSnapshot> ApplyContextDelta(const ContextSnapshot& base, const ContextDelta& delta,
                                          LineCounter& lines);

Value ContextDeltaToValue(const ContextDelta& delta);
Value ContextDeltaToValue(ContextDelta&& delta);

}  // namespace morix
