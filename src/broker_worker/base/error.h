// The broker's error kinds, its fifteen wire codes and the one mapping
// between them. A worker kind passes up into the broker kind of the same
// name unchanged, so broker code can MORIX_TRY a context operation.
//
//   BrokerResult<Ticket> t = IssueTicket(core, ...);
//   if (!t) return BrokerErrorCodeName(MapBrokerError(t.error()));
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace morix::runtime {

// Thirteen kinds: the seven worker kinds in their order, then the broker's
// own. The two InvalidInput kinds stay apart inside the broker and share one
// code on the wire.
enum class BrokerError : uint8_t {
  kWorkerInvalidInput,
  kLimitExceeded,
  kRequiredUnavailable,
  kBudgetUnsatisfiable,
  kTokenizer,
  kIntegrity,
  kBaseMismatch,
  kAccessDenied,
  kStale,
  kConflict,
  kQuota,
  kInvalidInput,
  kUnavailable,
};

// The names on the broker's wire; the value is the code's index.
enum class BrokerErrorCode : uint8_t {
  kAccessDenied = 0,
  kStale = 1,
  kConflict = 2,
  kQuota = 3,
  kInvalidInput = 4,
  kUnavailable = 5,
  kLimitExceeded = 6,
  kRequiredUnavailable = 7,
  kBudgetUnsatisfiable = 8,
  kTokenizer = 9,
  kIntegrity = 10,
  kBaseMismatch = 11,
  kExpired = 12,
  kCancelled = 13,
  kClosed = 14,
};

template <class T>
using BrokerResult = Result<T, BrokerError>;
using BrokerStatus = Result<void, BrokerError>;

constexpr BrokerError FromWorkerError(WorkerError e) {
  switch (e) {
    case WorkerError::kInvalidInput: return BrokerError::kWorkerInvalidInput;
    case WorkerError::kLimitExceeded: return BrokerError::kLimitExceeded;
    case WorkerError::kRequiredUnavailable: return BrokerError::kRequiredUnavailable;
    case WorkerError::kBudgetUnsatisfiable: return BrokerError::kBudgetUnsatisfiable;
    case WorkerError::kTokenizer: return BrokerError::kTokenizer;
    case WorkerError::kIntegrity: return BrokerError::kIntegrity;
    case WorkerError::kBaseMismatch: return BrokerError::kBaseMismatch;
  }
  return BrokerError::kWorkerInvalidInput;
}

// Total: every kind has the code of its name.
BrokerErrorCode MapBrokerError(BrokerError e);

// The code's name exactly as written on the wire.
std::string_view BrokerErrorCodeName(BrokerErrorCode c);

}  // namespace morix::runtime

template <>
struct morix::ErrorConversion<morix::WorkerError, morix::runtime::BrokerError> {
  static constexpr runtime::BrokerError Convert(WorkerError e) { return runtime::FromWorkerError(e); }
};
