// Answer checks: preparation, the per-claim assessment, the draft id and the
// result values.
#include "review/answer_check.h"

#include <algorithm>
#include <cstdint>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "graph/graph.h"
#include "review/claim_keys.h"
#include "select/compile.h"

namespace morix {
namespace {

// The node ids cited anywhere in the snapshot, ascending and distinct (views
// into the snapshot), numbered by position, with the `requires` and
// `contradicts` links between them read from the graph once per node on
// first use and kept for every later claim of the check.
class CitedNodes {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  struct Link {
    uint32_t target;
    bool contradicts;
  };

  CitedNodes(const ContextGraph& graph, const ContextSnapshot& snapshot) : graph_(graph) {
    for (const EvidenceBlock& block : snapshot.blocks) {
      for (const Citation& c : block.citations) ids_.push_back(c.node_id);
    }
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    links_.resize(ids_.size());
    loaded_.resize(ids_.size(), 0);
  }

  size_t size() const { return ids_.size(); }
  std::string_view id(uint32_t n) const { return ids_[n]; }
  uint32_t Find(std::string_view id) const {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return kAbsent;
    return static_cast<uint32_t>(it - ids_.begin());
  }
  // The node numbers of a sorted set of ids, or false when one is not cited.
  // A large set is walked beside the cited ids rather than searched.
  bool Number(const TextSet& ids, std::vector<uint32_t>& out) const {
    out.clear();
    out.reserve(ids.size());
    if (ids.size() <= ids_.size() / 8) {
      for (const std::string& id : ids) {
        uint32_t n = Find(id);
        if (n == kAbsent) return false;
        out.push_back(n);
      }
      return true;
    }
    uint32_t n = 0;
    for (const std::string& id : ids) {
      while (n < ids_.size() && ids_[n] < id) ++n;
      if (n == ids_.size() || ids_[n] != id) return false;
      out.push_back(n);
    }
    return true;
  }

  // The links of node n that the walk follows, in their stored order; links
  // to nodes outside the cited set are left out.
  const std::vector<Link>& WalkedLinks(uint32_t n) {
    if (!loaded_[n]) {
      for (const Edge& link : graph_.LinksFrom(ids_[n])) {
        if (link.kind != EdgeKind::kRequires && link.kind != EdgeKind::kContradicts) continue;
        uint32_t target = Find(link.target);
        if (target != kAbsent) links_[n].push_back(Link{target, link.kind == EdgeKind::kContradicts});
      }
      loaded_[n] = 1;
    }
    return links_[n];
  }

 private:
  const ContextGraph& graph_;
  std::vector<std::string_view> ids_;
  std::vector<std::vector<Link>> links_;
  std::vector<uint8_t> loaded_;
};

// Independent sources: documents that share their source text or their text
// digest count as one, and so, transitively, do documents joined through a
// chain of such pairs. The count is the number of connected groups, found by
// joining each document with the next one of equal source and with the next
// one of equal text digest in sorted order.
uint64_t CountIndependentSources(const std::vector<const DocumentNode*>& docs) {
  const size_t n = docs.size();
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  uint64_t groups = n;
  auto join = [&](size_t a, size_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    parent[std::max(a, b)] = std::min(a, b);
    --groups;
  };
  std::vector<size_t> order(n);
  for (std::string_view (DocumentNode::*origin)() const : {&DocumentNode::source, &DocumentNode::raw_text_digest}) {
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return (docs[a]->*origin)() < (docs[b]->*origin)(); });
    for (size_t k = 1; k < n; ++k) {
      if ((docs[order[k - 1]]->*origin)() == (docs[order[k]]->*origin)()) join(order[k - 1], order[k]);
    }
  }
  return groups;
}

// Whether a reviewer saw all the counterevidence a claim needs: every cited
// node that a node reachable from the claim's evidence (through `requires`
// and `contradicts` links inside the cited set) contradicts, other than the
// claim's own citations. Uses the graph's links as they are now. One walker
// serves every claim of a check; its marks carry the claim's stamp, so they
// never need clearing.
class CounterevidenceWalk {
 public:
  explicit CounterevidenceWalk(size_t nodes) : visited_(nodes, 0), own_(nodes, 0), seen_(nodes, 0) {}

  // `own`: the claim's cited ids that are cited nodes; `seen`: the review's
  // counterevidence; both as node numbers.
  bool SawAllNeeded(CitedNodes& cited, const std::vector<uint32_t>& own, const std::vector<uint32_t>& seen) {
    const uint32_t stamp = ++stamp_;
    for (uint32_t n : own) own_[n] = stamp;
    for (uint32_t n : seen) seen_[n] = stamp;
    std::vector<uint32_t> stack(own.begin(), own.end());
    while (!stack.empty()) {
      uint32_t n = stack.back();
      stack.pop_back();
      if (visited_[n] == stamp) continue;
      visited_[n] = stamp;
      for (const CitedNodes::Link& link : cited.WalkedLinks(n)) {
        if (link.contradicts && own_[link.target] != stamp && seen_[link.target] != stamp) return false;
        stack.push_back(link.target);
      }
    }
    return true;
  }

 private:
  std::vector<uint32_t> visited_;
  std::vector<uint32_t> own_;
  std::vector<uint32_t> seen_;
  uint32_t stamp_ = 0;
};

// `seen`: the review's counterevidence as node numbers (when there is a
// review).
ClaimAssessment AssessClaim(const ContextGraph& graph, CitedNodes& cited, CounterevidenceWalk& walk,
                            const AnswerClaim& claim, const std::string& key, const ClaimReview* review,
                            const std::vector<uint32_t>* seen, const AnswerPolicy& policy) {
  ClaimAssessment out;
  out.claim_key = key;
  std::vector<uint32_t> own;  // the claim's cited ids that the snapshot cites
  bool all_cited = true;
  for (const std::string& id : claim.citations) {
    uint32_t n = cited.Find(id);
    if (n == CitedNodes::kAbsent) {
      all_cited = false;
    } else {
      own.push_back(n);
    }
  }
  if (claim.citations.empty()) {
    out.issues.push_back(ClaimIssue::kUncited);
  } else if (!all_cited) {
    out.issues.push_back(ClaimIssue::kInvalidCitation);
  }

  std::vector<const DocumentNode*> evidence;
  for (uint32_t n : own) {
    if (const DocumentNode* node = graph.Find(cited.id(n))) evidence.push_back(node);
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
    if (!walk.SawAllNeeded(cited, own, *seen)) out.issues.push_back(ClaimIssue::kUnreviewedCounterevidence);
  }
  return out;
}

}  // namespace

Result<PreparedAnswerCheck> PrepareAnswerCheck(const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                               const AnswerPolicy& policy) {
  if (reviews.size() > kMaxClaimReviews) return WorkerError::kInvalidInput;
  if (policy.min_sources == 0 || policy.min_sources > kMaxMinSources) return WorkerError::kInvalidInput;
  if (policy.high_confidence_bps > kMaxConfidenceBps) return WorkerError::kInvalidInput;
  auto keys = ReviewKeys(draft);
  if (!keys) return keys.error();
  PreparedAnswerCheck out;
  out.keys = std::move(*keys);
  for (size_t r = 0; r < reviews.size(); ++r) {
    const ClaimReview& review = reviews[r];
    if (std::find(out.keys.begin(), out.keys.end(), review.claim_key) == out.keys.end()) {
      return WorkerError::kInvalidInput;
    }
    if (review.reviewed_counterevidence.size() > kMaxReviewedCounterevidence) return WorkerError::kInvalidInput;
    for (const std::string& id : review.reviewed_counterevidence) {
      if (!IsIdentifier(id)) return WorkerError::kInvalidInput;
    }
    if (!out.reviews_by_key.emplace(review.claim_key, r).second) return WorkerError::kInvalidInput;
  }
  return out;
}

Result<AnswerReview> AssessAnswerDraft(const ContextGraph& graph, const ContextSnapshot& snapshot,
                                       const AnswerDraft& draft, const std::vector<ClaimReview>& reviews,
                                       const AnswerPolicy& policy, const PreparedAnswerCheck& prepared) {
  if (draft.snapshot_id != snapshot.id) return WorkerError::kBaseMismatch;
  CitedNodes cited(graph, snapshot);
  // Checked for every review, also those whose verdict needs none.
  std::vector<std::vector<uint32_t>> seen(reviews.size());
  for (size_t r = 0; r < reviews.size(); ++r) {
    if (!cited.Number(reviews[r].reviewed_counterevidence, seen[r])) return WorkerError::kInvalidInput;
  }

  AnswerReview out;
  out.snapshot_id = snapshot.id;
  out.claims.reserve(draft.claims.size());
  bool any_issue = false;
  CounterevidenceWalk walk(cited.size());
  for (size_t i = 0; i < draft.claims.size() && i < prepared.keys.size(); ++i) {
    const AnswerClaim& claim = draft.claims[i];
    const std::string& key = prepared.keys[i];
    auto found = prepared.reviews_by_key.find(key);
    const bool reviewed = found != prepared.reviews_by_key.end() && found->second < reviews.size();
    const ClaimReview* review = reviewed ? &reviews[found->second] : nullptr;
    const std::vector<uint32_t>* review_seen = reviewed ? &seen[found->second] : nullptr;
    ClaimAssessment assessment = AssessClaim(graph, cited, walk, claim, key, review, review_seen, policy);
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

void WriteAnswerDraftJson(JsonWriter& w, const AnswerDraft& draft) { WriteRecordJson<kAnswerDraftFields>(w, draft); }

Result<AnswerReview> CheckAnswer(const ContextGraph& graph, const ContextRequest& request, const AnswerDraft& draft,
                                 const std::vector<ClaimReview>& reviews, const AnswerPolicy& policy,
                                 LineCounter& lines) {
  auto prepared = PrepareAnswerCheck(draft, reviews, policy);
  if (!prepared) return prepared.error();
  auto snapshot = CompileContext(graph, request, lines, nullptr);
  if (!snapshot) return snapshot.error();
  return AssessAnswerDraft(graph, *snapshot, draft, reviews, policy, *prepared);
}

Result<std::string> AnswerDraftId(const AnswerDraft& draft) {
  std::string payload;
  JsonWriter w(payload);
  WriteAnswerDraftJson(w, draft);
  return TaggedDigest(kAnswerDraftTag, payload);
}

Value AnswerReviewToValue(const AnswerReview& review) { return RecordValue<kAnswerReviewFields>(review); }

Value ViewAssessmentToValue(const ViewAssessment& assessment) {
  return RecordValue<kViewAssessmentFields>(assessment);
}

}  // namespace morix
