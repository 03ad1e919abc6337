// The arms of the review and view commands: review_keys, check_answer,
// define_view, revoke_view, compile_view, explain_view, replace_view_source
// and check_view_answer. Each runs its services in a fixed order and answers
// the first failure's kind.
//
//   Result<Value> result = HandleReviewCommand(state, command);
#pragma once

#include "common/error.h"
#include "common/value.h"
#include "protocol/command.h"

namespace morix {

struct WorkerState;

// One of the eight commands above; any other command answers InvalidInput.
Result<Value> HandleReviewCommand(WorkerState& state, protocol::Command& command);

}  // namespace morix
