// Execution binding and handoff: the host binds a released answer on a
// ticket to one effect it means to run, and later takes the handoff of that
// binding once, after every check has been made again against the current
// state. The binding names the ticket, the submission, the view context, the
// snapshot, the source authority, a digest of the host's review, the effect
// and a digest of the intent.
//
//   BrokerResult<ExecutionBinding> b = BindExecution(core, lines, ticket, submission, effect, intent, review);
//   BrokerResult<ViewAssessment> checked = TakeExecutionHandoff(core, lines, *b, review);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/sources/core.h"
#include "common/value.h"
#include "review/answer_check.h"
#include "tokenizer/line_counts.h"

namespace morix::broker {

inline constexpr std::string_view kExecutionReviewTag = "morix.execution-review.v1";
inline constexpr std::string_view kExecutionBindingSchema = "morix.context-execution-binding.v1";
inline constexpr uint64_t kMaxExecutionReviewBytes = 1048576;

// The review's digest over [authority_revision, reviews sorted stably by
// claim key, policy]. InvalidInput for an authority revision outside the
// label rule or more than 128 reviews; Quota when the review's compact JSON
// (reviews as received) passes 1 MiB from a start of 1024; Integrity when
// the digest cannot be formatted.
BrokerResult<std::string> DigestExecutionReview(const ExecutionReview& review);

// The first failure winning: InvalidInput for an effect id outside the
// label rule or an intent digest other than "1220" and 64 lowercase hex
// digits; the review digest's errors; the ticket review's errors
// (ReviewTicketSubmission with the review's verdicts and policy);
// AccessDenied when the review does not release the answer; Conflict when the
// ticket already holds a binding, taken or not; Unavailable when the random
// source fails; Integrity when the source authority cannot be formatted;
// Quota when the bound ticket passes the grant's max_retained_bytes or a
// retention budget. Then the ticket holds the new binding, not yet taken,
// and is recharged.
BrokerResult<ExecutionBinding> BindExecution(BrokerCore& core, LineCounter& lines, std::string_view ticket_id,
                                             std::string_view submission_id, std::string effect_id,
                                             std::string intent_digest, const ExecutionReview& review);

// The first failure winning: AccessDenied for an unknown ticket; Stale when
// the ticket holds no binding, the stored binding differs from `binding` in
// any of its eleven fields, or `binding` names another epoch; Conflict when
// it was taken already; the review digest's errors, and Stale when the
// digest is not the bound one; the ticket review's errors; AccessDenied when
// the review does not release. Then the binding is taken (no recharge) and
// the answer check is returned.
BrokerResult<ViewAssessment> TakeExecutionHandoff(BrokerCore& core, LineCounter& lines,
                                                  const ExecutionBinding& binding, const ExecutionReview& review);

// The eleven fields as an object of strings (keys sorted when written).
Value ExecutionBindingToValue(const ExecutionBinding& binding);

// {"binding":{..},"checked":{..}}
Value HandoffValue(const ExecutionBinding& binding, const ViewAssessment& checked);

}  // namespace morix::broker
