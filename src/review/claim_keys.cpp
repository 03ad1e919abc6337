// Claim keys and the canonical claim object.
#include "review/claim_keys.h"

#include <algorithm>

#include "common/digest.h"
#include "common/rules.h"

namespace morix {

// Turns each claim of a draft into a digest over the JSON array [snapshot id, claim object], so
// the same claim gets another payload under another snapshot. ReviewKeys checks the draft as a
// whole, then calls ClaimReviewKey per claim, which checks its input before writing any JSON. The
// first failure ends the run, and no partial key list is returned.
void WriteAnswerClaimJson(JsonWriter& array, const AnswerClaim& claim) {
  WriteRecordJson<kAnswerClaimFields>(array, claim);
}

Result<std::string> ClaimReviewKey(const AnswerClaim& claim, std::string_view snapshot_id) {
  if (IsBlank(claim.text)) return WorkerError::kInvalidInput;
  if (claim.text.size() > kMaxClaimTextBytes) return WorkerError::kInvalidInput;
  if (claim.citations.size() > kMaxClaimCitations) return WorkerError::kInvalidInput;
  for (const std::string& id : claim.citations) {
    if (!IsIdentifier(id)) return WorkerError::kInvalidInput;
  }
  // A claim without confidence passes; 10000 is the highest value accepted, so 10001 fails.
  if (claim.confidence_bps && *claim.confidence_bps > kMaxConfidenceBps) return WorkerError::kInvalidInput;
  // Length and alphabet are separate rules; both fail alike.
  if (!IsHex64(snapshot_id)) return WorkerError::kInvalidInput;

  std::string payload;
  JsonWriter w(payload);
  w.BeginArray().String(snapshot_id);
  WriteAnswerClaimJson(w, claim);
  w.EndArray();
  return TaggedDigest(kClaimReviewTag, payload);
}

Result<std::vector<std::string>> ReviewKeys(const AnswerDraft& draft) {
  if (!IsHex64(draft.snapshot_id)) return WorkerError::kInvalidInput;
  if (draft.claims.size() > kMaxDraftClaims) return WorkerError::kInvalidInput;
  if (draft.abstain && !draft.claims.empty()) return WorkerError::kInvalidInput;
  std::vector<std::string> keys;
  keys.reserve(draft.claims.size());
  for (const AnswerClaim& claim : draft.claims) {
    auto key = ClaimReviewKey(claim, draft.snapshot_id);
    if (!key) return key.error();
    keys.push_back(std::move(*key));
  }
  // Sorting views instead of the strings puts equal keys side by side while `keys` stays in claim
  // order. Two claims that differ only in confidence have different payloads and so are not
  // duplicates here.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return WorkerError::kInvalidInput;
  return keys;
}

Value ReviewKeysToValue(const std::vector<std::string>& keys) { return AsTextList::ToValue(keys); }

}  // namespace morix
