#include "worker/state.h"

namespace morix {

Result<Initialized> InitializeWorker(InitCommand& command) {
  (void)command;
  return WorkerError::kInvalidInput;
}

Result<Value> HandleCommand(WorkerState& state, Command& command) {
  (void)state;
  (void)command;
  return WorkerError::kInvalidInput;
}

}  // namespace morix
