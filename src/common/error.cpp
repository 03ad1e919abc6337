/*
 * Maps an error kind to the fixed text that a failed response carries.
 */
#include "common/error.h"

namespace morix {

std::string_view WorkerErrorName(WorkerError e) {
  switch (e) {
    case WorkerError::kInvalidInput: return "InvalidInput";
    case WorkerError::kLimitExceeded: return "LimitExceeded";
    case WorkerError::kRequiredUnavailable: return "RequiredUnavailable";
    case WorkerError::kBudgetUnsatisfiable: return "BudgetUnsatisfiable";
    case WorkerError::kTokenizer: return "Tokenizer";
    case WorkerError::kIntegrity: return "Integrity";
    case WorkerError::kBaseMismatch: return "BaseMismatch";
  }
  // Reached only by a value outside the enumeration, such as static_cast<WorkerError>(7), which is
  // reported as invalid input.
  return "InvalidInput";
}

}  // namespace morix
