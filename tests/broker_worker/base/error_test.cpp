/*
 * Pins how failures are reported: each broker error kind listed here maps to a numeric code, and
 * that code to a name. It also checks that a worker's error, returned through a broker result,
 * turns into the matching broker kind on the way up.
 */
#include "broker_worker/base/error.h"

#include <gtest/gtest.h>

namespace morix::runtime {
namespace {

TEST(BrokerError, EveryKindMapsToTheCodeOfItsName) {
  struct Row {
    BrokerError kind;
    uint8_t code;
    std::string_view name;
  };
  // The numbers are spelled out instead of taken from the enum, so reordering the enum fails here.
  // Two kinds share code 4: whether the broker or the worker found the input invalid, the reported
  // code and name are the same.
  const Row rows[] = {
      {BrokerError::kAccessDenied, 0, "AccessDenied"},
      {BrokerError::kStale, 1, "Stale"},
      {BrokerError::kConflict, 2, "Conflict"},
      {BrokerError::kQuota, 3, "Quota"},
      {BrokerError::kInvalidInput, 4, "InvalidInput"},
      {BrokerError::kWorkerInvalidInput, 4, "InvalidInput"},
      {BrokerError::kUnavailable, 5, "Unavailable"},
      {BrokerError::kLimitExceeded, 6, "LimitExceeded"},
      {BrokerError::kRequiredUnavailable, 7, "RequiredUnavailable"},
      {BrokerError::kBudgetUnsatisfiable, 8, "BudgetUnsatisfiable"},
      {BrokerError::kTokenizer, 9, "Tokenizer"},
      {BrokerError::kIntegrity, 10, "Integrity"},
      {BrokerError::kBaseMismatch, 11, "BaseMismatch"},
  };
  for (const Row& r : rows) {
    BrokerErrorCode code = MapBrokerError(r.kind);
    EXPECT_EQ(static_cast<uint8_t>(code), r.code) << r.name;
    EXPECT_EQ(BrokerErrorCodeName(code), r.name);
  }
  // These codes have no row in the table above, so their names are checked directly.
  EXPECT_EQ(BrokerErrorCodeName(BrokerErrorCode::kExpired), "Expired");
  EXPECT_EQ(BrokerErrorCodeName(BrokerErrorCode::kCancelled), "Cancelled");
  EXPECT_EQ(static_cast<uint8_t>(BrokerErrorCode::kClosed), 14);
  EXPECT_EQ(BrokerErrorCodeName(BrokerErrorCode::kClosed), "Closed");
}

Status WorkerFailure() { return WorkerError::kBaseMismatch; }

BrokerResult<int> CallsAWorkerOperation() {
  // A failed status returns from here with the worker's error converted to a BrokerError; the
  // value 1 is reached only on success.
  MORIX_TRY(WorkerFailure());
  return 1;
}

TEST(BrokerError, WorkerKindsPassUpUnderTheirOwnName) {
  EXPECT_EQ(CallsAWorkerOperation().error(), BrokerError::kBaseMismatch);
  BrokerStatus s = WorkerError::kInvalidInput;
  // The worker's InvalidInput stays apart from the broker's own.
  EXPECT_EQ(s.error(), BrokerError::kWorkerInvalidInput);
  EXPECT_NE(s.error(), BrokerError::kInvalidInput);
}

}  // namespace
}  // namespace morix::runtime
