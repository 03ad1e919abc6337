/*
 * Checks a request's limits before compilation and derives its query terms and token budget,
 * stopping at the first rule broken. The same request is also written as JSON through its field
 * table, and that text is what the explanation digest is taken over.
 */
#include "select/request.h"

#include <algorithm>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "graph/terms.h"

namespace morix {

Result<CheckedRequest> CheckContextRequest(const ContextRequest& r) {
  // A blank query is accepted as long as some document is required.
  if (TrimWhiteSpace(r.query).empty() && r.required.empty()) return WorkerError::kInvalidInput;
  if (r.query.size() > kMaxQueryBytes) return WorkerError::kInvalidInput;
  // The strict comparison keeps the budget below at least 1 and its unsigned subtraction from
  // wrapping: max 100 with reserve 99 leaves 1.
  if (!(r.reserve_tokens < r.max_tokens && r.max_tokens <= kMaxRequestTokens)) return WorkerError::kInvalidInput;
  if (r.max_candidates < 1 || r.max_candidates > kMaxCandidates) return WorkerError::kInvalidInput;
  if (r.max_blocks == 0 || r.max_blocks > r.max_candidates || r.required.size() > r.max_candidates) {
    return WorkerError::kInvalidInput;
  }
  if (r.semantic_candidates.size() > r.max_candidates) return WorkerError::kInvalidInput;
  {
    // Views are sorted in place of the request's own list, whose order stays untouched; after
    // sorting, repeated ids are neighbours.
    std::vector<std::string_view> ids(r.semantic_candidates.begin(), r.semantic_candidates.end());
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return WorkerError::kInvalidInput;
  }
  if (r.graph_depth > kMaxGraphDepth) return WorkerError::kInvalidInput;
  if (r.evidence_per_term < 1 || r.evidence_per_term > kMaxEvidencePerTerm) return WorkerError::kInvalidInput;
  if (!IsDomain(r.policy_revision)) return WorkerError::kInvalidInput;
  CheckedRequest checked;
  checked.query_terms = ExtractQueryTerms(r.query);
  // The number of terms is known only after extraction, so this check comes last and reports
  // LimitExceeded, unlike the others.
  if (checked.query_terms.size() > kMaxQueryTerms) return WorkerError::kLimitExceeded;
  checked.budget = r.max_tokens - r.reserve_tokens;
  return checked;
}

void WriteContextRequestJson(const ContextRequest& r, std::string& out) {
  JsonWriter w(out);
  WriteRecordJson<kContextRequestFields>(w, r);
}

Result<std::string> ExplanationRequestDigest(const ContextRequest& request) {
  std::string payload;
  WriteContextRequestJson(request, payload);
  return TaggedDigest(kExplanationRequestTag, payload);
}

Value ContextRequestToValue(const ContextRequest& r) { return RecordValue<kContextRequestFields>(r); }

}  // namespace morix
