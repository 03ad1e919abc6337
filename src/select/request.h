// The checks a ContextRequest passes before anything is selected, and its
// canonical JSON (defaults filled, sets sorted) with the request digest.
//
//   auto checked = CheckContextRequest(request);   // query terms and budget
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/records.h"
#include "common/error.h"
#include "common/value.h"

namespace morix {

inline constexpr size_t kMaxQueryBytes = 8192;
inline constexpr uint64_t kMaxRequestTokens = 16777216;
inline constexpr uint64_t kMaxCandidates = 4096;
inline constexpr uint64_t kMaxGraphDepth = 8;
inline constexpr uint64_t kMaxEvidencePerTerm = 4;
inline constexpr size_t kMaxQueryTerms = 64;
inline constexpr std::string_view kExplanationRequestTag = "morix.context-explanation-request.v1";

struct CheckedRequest {
  TextSet query_terms;  // at most 64
  uint64_t budget = 0;  // max_tokens - reserve_tokens, 1 to 16,777,216
};

// The request checks in their order: InvalidInput for a broken bound,
// LimitExceeded for more than 64 query terms.
Result<CheckedRequest> CheckContextRequest(const ContextRequest& request);

// The twelve fields in declaration order, compact; `allowed` null when absent.
void WriteContextRequestJson(const ContextRequest& request, std::string& out);
Result<std::string> ExplanationRequestDigest(const ContextRequest& request);

// The value form of the twelve fields (sorted keys when written).
Value ContextRequestToValue(const ContextRequest& request);

}  // namespace morix
