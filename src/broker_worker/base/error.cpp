/*
 * Two lookups meant to be applied in turn: the broker's internal error kind to its wire code, then
 * the code to its text. Both fall back to InvalidInput for a value outside their enum. No internal
 * kind maps to Expired, Cancelled or Closed, so those codes have to be named directly.
 */
#include "broker_worker/base/error.h"

#include <array>

namespace morix::runtime {

BrokerErrorCode MapBrokerError(BrokerError e) {
  // There is no default label, so a compiler's switch warning can point out a kind that was added
  // without a code.
  switch (e) {
    case BrokerError::kWorkerInvalidInput:
    case BrokerError::kInvalidInput: return BrokerErrorCode::kInvalidInput;
    case BrokerError::kLimitExceeded: return BrokerErrorCode::kLimitExceeded;
    case BrokerError::kRequiredUnavailable: return BrokerErrorCode::kRequiredUnavailable;
    case BrokerError::kBudgetUnsatisfiable: return BrokerErrorCode::kBudgetUnsatisfiable;
    case BrokerError::kTokenizer: return BrokerErrorCode::kTokenizer;
    case BrokerError::kIntegrity: return BrokerErrorCode::kIntegrity;
    case BrokerError::kBaseMismatch: return BrokerErrorCode::kBaseMismatch;
    case BrokerError::kAccessDenied: return BrokerErrorCode::kAccessDenied;
    case BrokerError::kStale: return BrokerErrorCode::kStale;
    case BrokerError::kConflict: return BrokerErrorCode::kConflict;
    case BrokerError::kQuota: return BrokerErrorCode::kQuota;
    case BrokerError::kUnavailable: return BrokerErrorCode::kUnavailable;
  }
  return BrokerErrorCode::kInvalidInput;
}

std::string_view BrokerErrorCodeName(BrokerErrorCode c) {
  // Indexed by the enum's value, so the order must follow BrokerErrorCode: kQuota is 3 and element
  // 3 is "Quota".
  static constexpr std::array<std::string_view, 15> kNames = {
      "AccessDenied",        "Stale",     "Conflict",  "Quota",        "InvalidInput",
      "Unavailable",         "LimitExceeded", "RequiredUnavailable", "BudgetUnsatisfiable", "Tokenizer",
      "Integrity",           "BaseMismatch",  "Expired",   "Cancelled",    "Closed"};
  auto i = static_cast<size_t>(c);
  return i < kNames.size() ? kNames[i] : "InvalidInput";
}

}  // namespace morix::runtime
