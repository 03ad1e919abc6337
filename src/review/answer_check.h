// Answer checks: a draft against the snapshot it was written for, the
// reviewers' verdicts and a policy, with per-claim issues, two confidence
// counters, a release-or-abstain decision and the draft's own digest.
//
//   auto review = CheckAnswerDraft(graph, snapshot, draft, reviews, policy);
//   Value v = AnswerReviewToValue(*review);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/records.h"
#include "common/value.h"
#include "tokenizer/line_counts.h"

namespace morix {

class ContextGraph;

inline constexpr std::string_view kAnswerDraftTag = "morix.answer-draft.v1";
inline constexpr size_t kMaxClaimReviews = 128;
inline constexpr size_t kMaxReviewedCounterevidence = 4096;
inline constexpr uint64_t kMaxMinSources = 4;

// Why a claim cannot be released; a claim lists its issues in value order.
enum class ClaimIssue : uint8_t {
  kUncited = 0,
  kInvalidCitation = 1,
  kInsufficientSources = 2,
  kUnreviewed = 3,
  kUnsupported = 4,
  kContradicted = 5,
  kUnknown = 6,
  kUnreviewedCounterevidence = 7,
};
inline constexpr EnumNames<ClaimIssue, 8> kClaimIssueNames{{"uncited", "invalid_citation", "insufficient_sources",
                                                            "unreviewed", "unsupported", "contradicted", "unknown",
                                                            "unreviewed_counterevidence"}};
inline std::string_view ClaimIssueName(ClaimIssue issue) { return kClaimIssueNames.Name(issue); }

struct ClaimAssessment {
  std::string claim_key;
  uint64_t independent_sources = 0;
  std::vector<ClaimIssue> issues;  // empty: the claim may be released

  bool operator==(const ClaimAssessment&) const = default;
};
inline constexpr auto kClaimAssessmentFields = Fields<ClaimAssessment>(
    Field<&ClaimAssessment::claim_key>("claim_key"),
    Field<&ClaimAssessment::independent_sources>("independent_sources"),
    Field<&ClaimAssessment::issues, AsList<AsEnum<kClaimIssueNames>>>("issues"));

enum class AnswerDecision : uint8_t { kRelease = 0, kAbstain = 1 };
inline constexpr EnumNames<AnswerDecision, 2> kAnswerDecisionNames{{"release", "abstain"}};

struct AnswerReview {
  std::string snapshot_id;
  std::string draft_id;
  AnswerDecision decision = AnswerDecision::kAbstain;
  std::vector<ClaimAssessment> claims;
  uint64_t confident_failures = 0;
  uint64_t missing_confidence = 0;

  bool operator==(const AnswerReview&) const = default;
};
inline constexpr auto kAnswerReviewFields = Fields<AnswerReview>(
    Field<&AnswerReview::snapshot_id>("snapshot_id"), Field<&AnswerReview::draft_id>("draft_id"),
    Field<&AnswerReview::decision, AsEnum<kAnswerDecisionNames>>("decision"),
    Field<&AnswerReview::claims, AsList<AsRecord<kClaimAssessmentFields>>>("claims"),
    Field<&AnswerReview::confident_failures>("confident_failures"),
    Field<&AnswerReview::missing_confidence>("missing_confidence"));

// An answer check of a view context.
struct ViewAssessment {
  std::string context_id;
  uint64_t checked_graph_revision = 0;
  AnswerReview assessment;
};
inline constexpr auto kViewAssessmentFields = Fields<ViewAssessment>(
    Field<&ViewAssessment::context_id>("context_id"),
    Field<&ViewAssessment::checked_graph_revision>("checked_graph_revision"),
    Field<&ViewAssessment::assessment, AsRecord<kAnswerReviewFields>>("assessment"));

// What PrepareAnswerCheck derived: the draft's keys in claim order and, by
// claim key, each review's position in the review list. The keys view the
// reviews it was made from, which must outlive it.
struct PreparedAnswerCheck {
  std::vector<std::string> keys;
  std::map<std::string_view, size_t, std::less<>> reviews_by_key;
};

// The checks that need no snapshot: InvalidInput for more than 128 reviews,
// a policy out of range, a review naming no claim of the draft or a claim
// named twice, or bad counterevidence ids; the draft's own ReviewKeys
// failure unchanged.
Result<PreparedAnswerCheck> PrepareAnswerCheck(const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                               const AnswerPolicy& policy);

// Reviews the draft against `snapshot` and the graph's current documents and
// links. `prepared` must come from PrepareAnswerCheck with the same draft,
// reviews and policy. BaseMismatch for a draft of another snapshot,
// InvalidInput for reviewed counterevidence the snapshot does not cite.
Result<AnswerReview> AssessAnswerDraft(const ContextGraph& graph, const ContextSnapshot& snapshot,
                                       const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                       const AnswerPolicy& policy, const PreparedAnswerCheck& prepared);

// PrepareAnswerCheck, then AssessAnswerDraft.
Result<AnswerReview> CheckAnswerDraft(const ContextGraph& graph, const ContextSnapshot& snapshot,
                                      const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                      const AnswerPolicy& policy);

// `check_answer`: the draft against a fresh compilation of `request`. The
// draft and reviews are checked before anything is compiled. Errors in that
// order: PrepareAnswerCheck's, the compilation's, AssessAnswerDraft's.
Result<AnswerReview> CheckAnswer(const ContextGraph& graph, const ContextRequest& request, const AnswerDraft& draft,
                                 const std::vector<ClaimReview>& reviews, const AnswerPolicy& policy,
                                 LineCounter& lines);

// Appends the draft's canonical JSON: {"snapshot_id":..,"claims":[..],
// "abstain":..}, each claim as its canonical claim object.
void WriteAnswerDraftJson(JsonWriter& w, const AnswerDraft& draft);

// The digest of the draft's canonical JSON under "morix.answer-draft.v1".
// Depends on the draft alone.
Result<std::string> AnswerDraftId(const AnswerDraft& draft);

Value AnswerReviewToValue(const AnswerReview& review);
Value ViewAssessmentToValue(const ViewAssessment& assessment);

}  // namespace morix
