// The context worker's state, built by the first successful `init` and
// owned by the request loop until the process ends.
#pragma once

#include <memory>
#include <optional>

#include "common/result.h"
#include "common/value.h"
#include "protocol/command.h"

namespace morix {

struct WorkerState {
  // Filled in as the subsystems land: graph, token-count cache, views.
};

struct Initialized {
  std::unique_ptr<WorkerState> state;
  Value result;
};

// `init`: checks, builds the state and answers the fixed result object.
Result<Initialized> InitializeWorker(InitCommand& command);

// Every command after a successful `init`; `init` itself answers InvalidInput.
Result<Value> HandleCommand(WorkerState& state, Command& command);

}  // namespace morix
