// Answer checks: preparation, the per-claim assessment, the draft id and the
// result values.
#include "review/answer_check.h"

#include <algorithm>
#include <set>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "graph/graph.h"
#include "review/claim_keys.h"

namespace morix {
namespace {

// The node ids cited anywhere in the snapshot, ascending and distinct. Views
// into the snapshot.
class CitedNodes {
 public:
  explicit CitedNodes(const ContextSnapshot& snapshot) {
    for (const EvidenceBlock& block : snapshot.blocks) {
      for (const Citation& c : block.citations) ids_.push_back(c.node_id);
    }
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }
  bool Contains(std::string_view id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

 private:
  std::vector<std::string_view> ids_;
};

bool ShareOrigin(const DocumentNode& a, const DocumentNode& b) {
  return a.source() == b.source() || a.text_digest() == b.text_digest();
}

// Groups the evidence documents by shared origin, transitively: each
// document starts a group that swallows every earlier group holding a
// document it shares an origin with. The count of groups is the count of
// independent sources.
uint64_t CountIndependentSources(const std::vector<const DocumentNode*>& docs) {
  std::vector<std::vector<size_t>> groups;
  for (size_t i = 0; i < docs.size(); ++i) {
    std::vector<size_t> grown{i};
    std::vector<std::vector<size_t>> apart;
    for (std::vector<size_t>& group : groups) {
      bool shares = std::any_of(group.begin(), group.end(),
                                [&](size_t j) { return ShareOrigin(*docs[i], *docs[j]); });
      if (shares) {
        grown.insert(grown.end(), group.begin(), group.end());
      } else {
        apart.push_back(std::move(group));
      }
    }
    apart.push_back(std::move(grown));
    groups = std::move(apart);
  }
  return groups.size();
}

// The counterevidence a reviewer must have seen for this claim: every cited
// node that a node reachable from the claim's evidence (through `requires`
// and `contradicts` links inside the cited set) contradicts, other than the
// claim's own citations. Uses the graph's links as they are now.
TextSet NeededCounterevidence(const ContextGraph& graph, const CitedNodes& cited, const AnswerClaim& claim) {
  std::vector<std::string_view> stack;
  for (const std::string& id : claim.citations) {
    if (cited.Contains(id)) stack.push_back(id);
  }
  std::set<std::string_view> visited;
  std::set<std::string_view> needed;
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    for (const Edge& link : graph.LinksFrom(id)) {
      if (!cited.Contains(link.target)) continue;
      if (link.kind == EdgeKind::kRequires) {
        stack.push_back(link.target);
      } else if (link.kind == EdgeKind::kContradicts) {
        if (!std::binary_search(claim.citations.begin(), claim.citations.end(), link.target)) {
          needed.insert(link.target);
        }
        stack.push_back(link.target);
      }
    }
  }
  return TextSet(needed.begin(), needed.end());
}

ClaimAssessment AssessClaim(const ContextGraph& graph, const CitedNodes& cited, const AnswerClaim& claim,
                            const std::string& key, const ClaimReview* review, const AnswerPolicy& policy) {
  ClaimAssessment out;
  out.claim_key = key;
  if (claim.citations.empty()) {
    out.issues.push_back(ClaimIssue::kUncited);
  } else {
    bool all_cited = std::all_of(claim.citations.begin(), claim.citations.end(),
                                 [&](const std::string& id) { return cited.Contains(id); });
    if (!all_cited) out.issues.push_back(ClaimIssue::kInvalidCitation);
  }

  std::vector<const DocumentNode*> evidence;
  for (const std::string& id : claim.citations) {
    if (!cited.Contains(id)) continue;
    if (const DocumentNode* node = graph.Find(id)) evidence.push_back(node);
  }
  out.independent_sources = CountIndependentSources(evidence);
  if (out.independent_sources < policy.min_sources) out.issues.push_back(ClaimIssue::kInsufficientSources);

  if (review == nullptr) {
    out.issues.push_back(ClaimIssue::kUnreviewed);
  } else {
    switch (review->verdict) {
      case ClaimVerdict::kSupported: break;
      case ClaimVerdict::kUnsupported: out.issues.push_back(ClaimIssue::kUnsupported); break;
      case ClaimVerdict::kContradicted: out.issues.push_back(ClaimIssue::kContradicted); break;
      case ClaimVerdict::kUnknown: out.issues.push_back(ClaimIssue::kUnknown); break;
    }
    TextSet needed = NeededCounterevidence(graph, cited, claim);
    const TextSet& seen = review->reviewed_counterevidence;
    if (!std::includes(seen.begin(), seen.end(), needed.begin(), needed.end())) {
      out.issues.push_back(ClaimIssue::kUnreviewedCounterevidence);
    }
  }
  return out;
}

}  // namespace

std::string_view ClaimIssueName(ClaimIssue issue) {
  switch (issue) {
    case ClaimIssue::kUncited: return "uncited";
    case ClaimIssue::kInvalidCitation: return "invalid_citation";
    case ClaimIssue::kInsufficientSources: return "insufficient_sources";
    case ClaimIssue::kUnreviewed: return "unreviewed";
    case ClaimIssue::kUnsupported: return "unsupported";
    case ClaimIssue::kContradicted: return "contradicted";
    case ClaimIssue::kUnknown: return "unknown";
    case ClaimIssue::kUnreviewedCounterevidence: return "unreviewed_counterevidence";
  }
  return "unknown";
}

Result<PreparedAnswerCheck> PrepareAnswerCheck(const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                               const AnswerPolicy& policy) {
  if (reviews.size() > kMaxClaimReviews) return WorkerError::kInvalidInput;
  if (policy.min_sources == 0 || policy.min_sources > kMaxMinSources) return WorkerError::kInvalidInput;
  if (policy.high_confidence_bps > kMaxConfidenceBps) return WorkerError::kInvalidInput;
  auto keys = ReviewKeys(draft);
  if (!keys) return keys.error();
  PreparedAnswerCheck out;
  out.keys = std::move(*keys);
  for (const ClaimReview& review : reviews) {
    if (std::find(out.keys.begin(), out.keys.end(), review.claim_key) == out.keys.end()) {
      return WorkerError::kInvalidInput;
    }
    if (review.reviewed_counterevidence.size() > kMaxReviewedCounterevidence) return WorkerError::kInvalidInput;
    for (const std::string& id : review.reviewed_counterevidence) {
      if (!IsIdentifier(id)) return WorkerError::kInvalidInput;
    }
    if (!out.reviews_by_key.emplace(review.claim_key, &review).second) return WorkerError::kInvalidInput;
  }
  return out;
}

Result<AnswerReview> AssessAnswerDraft(const ContextGraph& graph, const ContextSnapshot& snapshot,
                                       const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                       const AnswerPolicy& policy, const PreparedAnswerCheck& prepared) {
  if (draft.snapshot_id != snapshot.id) return WorkerError::kBaseMismatch;
  const CitedNodes cited(snapshot);
  // Checked for every review, also those whose verdict needs none.
  for (const ClaimReview& review : reviews) {
    for (const std::string& id : review.reviewed_counterevidence) {
      if (!cited.Contains(id)) return WorkerError::kInvalidInput;
    }
  }

  AnswerReview out;
  out.snapshot_id = snapshot.id;
  out.claims.reserve(draft.claims.size());
  bool any_issue = false;
  for (size_t i = 0; i < draft.claims.size() && i < prepared.keys.size(); ++i) {
    const AnswerClaim& claim = draft.claims[i];
    const std::string& key = prepared.keys[i];
    auto found = prepared.reviews_by_key.find(key);
    const ClaimReview* review = found == prepared.reviews_by_key.end() ? nullptr : found->second;
    ClaimAssessment assessment = AssessClaim(graph, cited, claim, key, review, policy);
    if (!claim.confidence_bps) ++out.missing_confidence;
    if (!assessment.issues.empty()) {
      any_issue = true;
      if (claim.confidence_bps && *claim.confidence_bps >= policy.high_confidence_bps) ++out.confident_failures;
    }
    out.claims.push_back(std::move(assessment));
  }
  out.decision = draft.abstain || any_issue ? AnswerDecision::kAbstain : AnswerDecision::kRelease;
  auto draft_id = AnswerDraftId(draft);
  if (!draft_id) return WorkerError::kIntegrity;
  out.draft_id = std::move(*draft_id);
  return out;
}

Result<AnswerReview> CheckAnswerDraft(const ContextGraph& graph, const ContextSnapshot& snapshot,
                                      const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                      const AnswerPolicy& policy) {
  auto prepared = PrepareAnswerCheck(draft, reviews, policy);
  if (!prepared) return prepared.error();
  return AssessAnswerDraft(graph, snapshot, draft, reviews, policy, *prepared);
}

Result<std::string> AnswerDraftId(const AnswerDraft& draft) {
  std::string payload;
  JsonWriter w(payload);
  w.BeginObject();
  w.Key("snapshot_id").String(draft.snapshot_id);
  w.Key("claims").BeginArray();
  for (const AnswerClaim& claim : draft.claims) WriteAnswerClaimJson(w, claim);
  w.EndArray();
  w.Key("abstain").Bool(draft.abstain);
  w.EndObject();
  return TaggedDigest(kAnswerDraftTag, payload);
}

Value AnswerReviewToValue(const AnswerReview& review) {
  Value claims = Value::Array();
  for (const ClaimAssessment& a : review.claims) {
    Value issues = Value::Array();
    for (ClaimIssue issue : a.issues) issues.Push(Value::String(std::string(ClaimIssueName(issue))));
    Value claim = Value::Object();
    claim.Set("claim_key", Value::String(a.claim_key));
    claim.Set("independent_sources", Value::U64(a.independent_sources));
    claim.Set("issues", std::move(issues));
    claims.Push(std::move(claim));
  }
  Value v = Value::Object();
  v.Set("snapshot_id", Value::String(review.snapshot_id));
  v.Set("draft_id", Value::String(review.draft_id));
  v.Set("decision", Value::String(review.decision == AnswerDecision::kRelease ? "release" : "abstain"));
  v.Set("claims", std::move(claims));
  v.Set("confident_failures", Value::U64(review.confident_failures));
  v.Set("missing_confidence", Value::U64(review.missing_confidence));
  return v;
}

Value ViewAssessmentToValue(const ViewAssessment& assessment) {
  Value v = Value::Object();
  v.Set("context_id", Value::String(assessment.context_id));
  v.Set("checked_graph_revision", Value::U64(assessment.checked_graph_revision));
  v.Set("assessment", AnswerReviewToValue(assessment.assessment));
  return v;
}

}  // namespace morix
