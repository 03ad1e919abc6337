// The error kinds of context operations and the status of an operation that
// returns no value.
//
//   Status s = graph.Link(from, to, kind);
//   if (!s) return WorkerErrorName(s.error());
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace morix {

// The error kinds of context operations, in their wire order.
enum class WorkerError : uint8_t {
  kInvalidInput = 0,
  kLimitExceeded = 1,
  kRequiredUnavailable = 2,
  kBudgetUnsatisfiable = 3,
  kTokenizer = 4,
  kIntegrity = 5,
  kBaseMismatch = 6,
};

// The name written as the `error` text of a failed response.
std::string_view WorkerErrorName(WorkerError e);

using Status = Result<void, WorkerError>;

inline Status Ok() { return Status(); }

}  // namespace morix
