// Submissions: an agent's answer draft kept on its ticket, what the host
// reads of it, and the review of a ticket's submission against the ticket's
// snapshot that the answer check and the execution binding share. Every step
// proves the ticket again first, so a moved source, an expired ticket or
// grant, or a redefined view stops the answer chain.
//
//   BrokerResult<std::string> id = SubmitTicketAnswer(core, lines, credential, ticket, draft);
//   BrokerResult<ViewAssessment> a = ReviewTicketSubmission(core, lines, ticket, *id, reviews, policy);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "broker/sources/core.h"
#include "broker/sources/tickets.h"
#include "broker/sources/grants.h"
#include "common/value.h"
#include "review/answer_check.h"

namespace morix::broker {

// The first failure winning: AccessDenied for a session that does not
// authenticate; the ticket's proof errors (ProveTicket); Stale for a draft
// written against another snapshot than the ticket's; the draft's own
// InvalidInput (its keys are not kept); Unavailable when the random source
// fails; Quota when the ticket with the draft passes the grant's
// max_retained_bytes or a retention budget. Then the draft replaces any
// earlier submission, any execution binding is dropped, the ticket is
// recharged, and the new submission id is returned.
BrokerResult<std::string> SubmitTicketAnswer(BrokerCore& core, LineCounter& lines,
                                            const SessionCredential& credential, std::string_view ticket_id,
                                            AnswerDraft draft);

// What the host reads of a ticket's submission.
struct SubmissionView {
  const Submission* submission = nullptr;  // in the ticket
  std::vector<std::string> review_keys;
};

// AccessDenied for an unknown ticket; the proof errors under the ticket's
// own owner; Stale when there is no submission; the stored draft's key
// errors. Changes nothing.
BrokerResult<SubmissionView> ReadTicketSubmission(BrokerCore& core, LineCounter& lines, std::string_view ticket_id);

// {"draft":{"abstain","claims":[{"citations","confidence_bps","text"}],
//  "snapshot_id"},"review_keys":[..],"submission_id":..}
Value SubmissionViewValue(const SubmissionView& view);

// The common core of the host's answer check, binding and handoff:
// AccessDenied for an unknown ticket; the proof errors under the ticket's
// own owner; Stale when the ticket has no submission or another one than
// `submission_id`; the answer check's kinds. Returns the ticket context's id,
// the graph's revision and the review. Changes nothing.
BrokerResult<ViewAssessment> ReviewTicketSubmission(BrokerCore& core, LineCounter& lines,
                                                    std::string_view ticket_id, std::string_view submission_id,
                                                    const std::vector<ClaimReview>& reviews,
                                                    const AnswerPolicy& policy);

}  // namespace morix::broker
