// Submissions: the agent's answer, the host's reading of it and the review
// shared by the answer check and the execution binding.
#include "broker/sources/submissions.h"

#include <utility>

#include "broker/sources/grants.h"
#include "broker/sources/retention.h"
#include "review/claim_keys.h"

namespace morix::broker {
namespace {

// The stored ticket under its own owner, proved again.
BrokerResult<TicketAuthority> ProveHostTicket(BrokerCore& core, LineCounter& lines, std::string_view ticket_id) {
  auto ticket = core.tickets.find(ticket_id);
  if (ticket == core.tickets.end()) return BrokerError::kAccessDenied;
  // Copied so that the name does not depend on the stored ticket while ProveTicket works on the
  // mutable core.
  std::string owner = ticket->second.owner;
  return ProveTicket(core, lines, owner, ticket_id);
}

Value DraftValue(const AnswerDraft& draft) {
  Value claims = Value::Array();
  for (const AnswerClaim& claim : draft.claims) {
    Value citations = Value::Array();
    for (const std::string& id : claim.citations) citations.Push(Value::String(id));
    Value c = Value::Object();
    c.Set("citations", std::move(citations));
    // An absent confidence is written as null, which keeps it distinct from a confidence of 0.
    c.Set("confidence_bps", claim.confidence_bps ? Value::U64(*claim.confidence_bps) : Value::Null());
    c.Set("text", Value::String(claim.text));
    claims.Push(std::move(c));
  }
  Value v = Value::Object();
  v.Set("abstain", Value::Bool(draft.abstain));
  v.Set("claims", std::move(claims));
  v.Set("snapshot_id", Value::String(draft.snapshot_id));
  return v;
}

}  // namespace

// The ticket is proved under the session's own key, so the caller cannot pick another owner. This
// function assigns to the ticket only at its end, after the checks, the measuring and the charge
// have all passed.
BrokerResult<std::string> SubmitTicketAnswer(BrokerCore& core, LineCounter& lines,
                                            const SessionCredential& credential, std::string_view ticket_id,
                                            AnswerDraft draft) {
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  BrokerResult<TicketAuthority> proved = ProveTicket(core, lines, session->key, ticket_id);
  if (!proved) return proved.error();
  Ticket& ticket = *proved->ticket;
  if (draft.snapshot_id != ticket.context.snapshot.id) return BrokerError::kStale;
  // The keys are dropped here; the call only refuses a draft for which ReadTicketSubmission could
  // not produce them later.
  MORIX_TRY(ReviewKeys(draft));
  BrokerResult<std::string> id = core.env().RandomHexToken();
  if (!id) return id.error();
  Submission submission{std::move(*id), std::move(draft)};
  // Measures the whole ticket as it will be stored, with the new submission and, matching the
  // reset below, no binding.
  BrokerResult<uint64_t> size = MeasureTicket(ticket.owner, ticket.context, ticket.revisions, &submission, nullptr,
                                              proved->grant->spec.limits.max_retained_bytes);
  if (!size) return size.error();
  // The old size is released in the same charge, so a ticket growing from 2000 to 2600 bytes needs
  // only 600 free. This must run while the ticket still carries its old size, which the stored
  // sums include.
  MORIX_TRY(ChargeRetention(core, ticket.owner, ticket.retained_bytes, *size));
  // Copied before the submission is moved into the ticket.
  std::string out = submission.submission_id;
  ticket.submission = std::move(submission);
  // A binding names a submission id, so one made for the earlier answer must not outlive it.
  ticket.binding.reset();
  // Later budget sums read this field, so it has to change together with the submission.
  ticket.retained_bytes = *size;
  return out;
}

BrokerResult<SubmissionView> ReadTicketSubmission(BrokerCore& core, LineCounter& lines, std::string_view ticket_id) {
  BrokerResult<TicketAuthority> proved = ProveHostTicket(core, lines, ticket_id);
  if (!proved) return proved.error();
  const Ticket& ticket = *proved->ticket;
  if (!ticket.submission) return BrokerError::kStale;
  Result<std::vector<std::string>> keys = ReviewKeys(ticket.submission->draft);
  if (!keys) return keys.error();
  // The view points into the stored ticket and holds no copy of the draft, so it must be used
  // before that submission is replaced or its ticket removed. The keys are derived anew on each
  // read.
  return SubmissionView{&*ticket.submission, std::move(*keys)};
}

Value SubmissionViewValue(const SubmissionView& view) {
  Value v = Value::Object();
  v.Set("draft", DraftValue(view.submission->draft));
  v.Set("review_keys", ReviewKeysToValue(view.review_keys));
  v.Set("submission_id", Value::String(view.submission->submission_id));
  return v;
}

BrokerResult<ViewAssessment> ReviewTicketSubmission(BrokerCore& core, LineCounter& lines,
                                                    std::string_view ticket_id, std::string_view submission_id,
                                                    const std::vector<ClaimReview>& reviews,
                                                    const AnswerPolicy& policy) {
  BrokerResult<TicketAuthority> proved = ProveHostTicket(core, lines, ticket_id);
  if (!proved) return proved.error();
  const Ticket& ticket = *proved->ticket;
  // The reviews belong to one particular answer. If the agent has submitted again since the host
  // read it, the id differs and the result is Stale, so old reviews are not applied to a new
  // draft.
  if (!ticket.submission || ticket.submission->submission_id != submission_id) return BrokerError::kStale;
  Result<AnswerReview> review =
      CheckAnswerDraft(core.graph, ticket.context.snapshot, ticket.submission->draft, reviews, policy);
  if (!review) return review.error();
  // The graph revision is returned beside the review to show which state of the graph it was
  // checked against; the ticket is only read here.
  return ViewAssessment{ticket.context.id, core.graph.revision(), std::move(*review)};
}

}  // namespace morix::broker
