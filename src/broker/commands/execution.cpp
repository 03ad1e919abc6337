// Execution binding and handoff, with the digest of the host's review.
#include "broker/commands/execution.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "broker/sources/grants.h"
#include "broker/sources/record_fields.h"
#include "broker/sources/retention.h"
#include "broker/sources/submissions.h"
#include "broker/sources/tickets.h"
#include "common/digest.h"
#include "common/fields.h"
#include "common/json_writer.h"
#include "common/rules.h"

namespace morix::broker {
namespace {

constexpr std::string_view kIntentPrefix = "1220";  // SHA-256 multihash: code 0x12, length 0x20

// The length test must come first: substr throws when its start lies past the end. A match has 68
// characters, the 4 of the prefix and 64 hex digits, so a bare 64-digit SHA-256 is refused.
bool IsIntentDigest(std::string_view s) {
  return s.size() == kIntentPrefix.size() + 64 && s.substr(0, kIntentPrefix.size()) == kIntentPrefix &&
         IsHex64(s.substr(kIntentPrefix.size()));
}

}  // namespace

BrokerResult<std::string> DigestExecutionReview(const ExecutionReview& review) {
  if (!IsLabelText(review.authority_revision)) return BrokerError::kInvalidInput;
  if (review.reviews.size() > kMaxClaimReviews) return BrokerError::kInvalidInput;
  // Only success or failure matters here; the measured size is not used again. Measuring before
  // the sort means an oversized review is turned away before any payload is built.
  BrokerResult<uint64_t> size =
      MeasureRetained(kMaxExecutionReviewBytes, [&](auto& w) { WriteRecordJson<kExecutionReviewFields>(w, review); });
  if (!size) return size.error();

  // Pointers spare a copy of each review and leave the caller's order untouched; they stay valid
  // because the review is const and outlives this call.
  std::vector<const ClaimReview*> sorted;
  sorted.reserve(review.reviews.size());
  for (const ClaimReview& r : review.reviews) sorted.push_back(&r);
  // Reviews with distinct claim keys give the same digest in any order: b, a and a, b both become
  // a, b. Reviews that share a key keep their received order, so swapping two different ones
  // changes the digest.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ClaimReview* a, const ClaimReview* b) { return a->claim_key < b->claim_key; });
  std::string payload;
  JsonWriter w(payload);
  // The hashed text is one array of three parts, so the revision, the reviews and the policy each
  // keep a fixed place. Changing the order or the shape changes every digest, and bindings made
  // earlier would no longer match.
  w.BeginArray().String(review.authority_revision).BeginArray();
  for (const ClaimReview* r : sorted) WriteRecordJson<kClaimReviewFields>(w, *r);
  w.EndArray();
  WriteRecordJson<kAnswerPolicyFields>(w, review.policy);
  w.EndArray();
  Result<std::string> digest = TaggedDigest(kExecutionReviewTag, payload);
  if (!digest) return BrokerError::kIntegrity;
  return std::move(*digest);
}

BrokerResult<ExecutionBinding> BindExecution(BrokerCore& core, LineCounter& lines, std::string_view ticket_id,
                                             std::string_view submission_id, std::string effect_id,
                                             std::string intent_digest, const ExecutionReview& review) {
  // The checks on the arguments alone run before the ticket review, so malformed input is refused
  // without touching the broker's state.
  if (!IsLabelText(effect_id)) return BrokerError::kInvalidInput;
  if (!IsIntentDigest(intent_digest)) return BrokerError::kInvalidInput;
  BrokerResult<std::string> review_digest = DigestExecutionReview(review);
  if (!review_digest) return review_digest.error();
  BrokerResult<ViewAssessment> checked =
      ReviewTicketSubmission(core, lines, ticket_id, submission_id, review.reviews, review.policy);
  if (!checked) return checked.error();
  if (checked->assessment.decision != AnswerDecision::kRelease) return BrokerError::kAccessDenied;
  // The review proved the ticket, its submission and its grant just now.
  auto ticket_entry = core.tickets.find(ticket_id);
  // This reference is used down to the end of the function, so nothing in between may erase the
  // ticket from the map.
  Ticket& ticket = ticket_entry->second;
  if (ticket.binding) return BrokerError::kConflict;
  const AgentGrant& grant = core.agent_grants.find(ticket.owner)->second;
  BrokerResult<std::string> id = core.env().RandomHexToken();
  if (!id) return id.error();
  BrokerResult<std::string> authority = SourceAuthorityDigest(core.epoch, ticket.revisions);
  if (!authority) return authority.error();

  // The record is built apart from the ticket, so a failure in measuring or charging leaves the
  // ticket without a binding and with its old charge.
  HandoffRecord record;
  ExecutionBinding& b = record.binding;
  b.schema = std::string(kExecutionBindingSchema);
  b.id = std::move(*id);
  b.epoch = core.epoch;
  b.ticket = ticket_entry->first;
  b.submission_id = ticket.submission->submission_id;
  b.context_id = ticket.context.id;
  // Taken from the check made just above, so the binding names the snapshot on which the answer
  // was released.
  b.snapshot_id = checked->assessment.snapshot_id;
  b.source_authority_digest = std::move(*authority);
  b.review_digest = std::move(*review_digest);
  b.effect_id = std::move(effect_id);
  b.intent_digest = std::move(intent_digest);
  // Measures the ticket as it will be with the record attached, although the ticket does not hold
  // it yet.
  BrokerResult<uint64_t> size = MeasureTicket(ticket.owner, ticket.context, ticket.revisions, &*ticket.submission,
                                              &record, grant.spec.limits.max_retained_bytes);
  if (!size) return size.error();
  // The charge gets both the old and the new size, so it must run before retained_bytes is
  // overwritten below.
  MORIX_TRY(ChargeRetention(core, ticket.owner, ticket.retained_bytes, *size));
  // This has to be a copy: the return statement moves the binding out of the local record, and the
  // ticket must keep its full text for the comparison at handoff.
  ticket.binding = record;
  ticket.retained_bytes = *size;
  return std::move(record.binding);
}

BrokerResult<ViewAssessment> TakeExecutionHandoff(BrokerCore& core, LineCounter& lines,
                                                  const ExecutionBinding& binding, const ExecutionReview& review) {
  auto ticket = core.tickets.find(binding.ticket);
  if (ticket == core.tickets.end()) return BrokerError::kAccessDenied;
  if (!ticket->second.binding) return BrokerError::kStale;
  // All eleven fields, byte for byte.
  if (ticket->second.binding->binding != binding) return BrokerError::kStale;
  // The stored binding is known to equal the given one by now, so this also tells whether the
  // ticket's own binding belongs to the current epoch.
  if (binding.epoch != core.epoch) return BrokerError::kStale;
  // Tested before the digest and the review, so a second take is refused without repeating that
  // work.
  if (ticket->second.binding->taken) return BrokerError::kConflict;
  BrokerResult<std::string> review_digest = DigestExecutionReview(review);
  if (!review_digest) return review_digest.error();
  // Ties the handoff to the review given at binding time. A changed verdict or policy fails here,
  // while the same reviews with distinct claim keys in another order still pass.
  if (*review_digest != binding.review_digest) return BrokerError::kStale;
  BrokerResult<ViewAssessment> checked =
      ReviewTicketSubmission(core, lines, binding.ticket, binding.submission_id, review.reviews, review.policy);
  if (!checked) return checked.error();
  if (checked->assessment.decision != AnswerDecision::kRelease) return BrokerError::kAccessDenied;
  // Set only after every check has passed, so a failed attempt does not use up the binding. The
  // ticket is looked up anew because the review in between had mutable access to the core.
  core.tickets.find(binding.ticket)->second.binding->taken = true;
  return checked;
}

Value ExecutionBindingToValue(const ExecutionBinding& b) { return RecordValue<kExecutionBindingFields>(b); }

Value HandoffValue(const ExecutionBinding& binding, const ViewAssessment& checked) {
  Value v = Value::Object();
  v.Set("binding", ExecutionBindingToValue(binding));
  v.Set("checked", ViewAssessmentToValue(checked));
  return v;
}

}  // namespace morix::broker
