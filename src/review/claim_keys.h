// Claim keys: the digest that binds one claim's text, citation set and
// confidence to a snapshot id; the canonical claim object that keys and draft
// ids share; and the draft checks that yield a draft's keys in claim order.
//
//   Result<std::vector<std::string>> keys = ReviewKeys(draft);
//   if (!keys) return keys.error();   // InvalidInput
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/records.h"
#include "common/error.h"
#include "common/value.h"

namespace morix {

inline constexpr std::string_view kClaimReviewTag = "morix.claim-review.v1";
inline constexpr size_t kMaxClaimTextBytes = 8192;
inline constexpr size_t kMaxClaimCitations = 64;
inline constexpr uint16_t kMaxConfidenceBps = 10000;
inline constexpr size_t kMaxDraftClaims = 128;

// Appends the claim as the next element of the array `array` is writing:
// {"text":..,"citations":[..],"confidence_bps":n|null}. The citations are
// written in the order the set holds them (ascending bytes).
void WriteAnswerClaimJson(JsonWriter& array, const AnswerClaim& claim);

// The claim's key under `snapshot_id`; InvalidInput at the first broken
// claim or snapshot-id rule.
Result<std::string> ClaimReviewKey(const AnswerClaim& claim, std::string_view snapshot_id);

// One key per claim, in claim order; InvalidInput for a bad snapshot id, more
// than 128 claims, an abstaining draft with claims, a bad claim or two claims
// with the same key.
Result<std::vector<std::string>> ReviewKeys(const AnswerDraft& draft);

// The keys as a JSON array of strings, in order.
Value ReviewKeysToValue(const std::vector<std::string>& keys);

}  // namespace morix
