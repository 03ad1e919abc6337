#include "select/request.h"

#include <algorithm>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "graph/terms.h"

namespace morix {

Result<CheckedRequest> CheckContextRequest(const ContextRequest& r) {
  if (TrimWhiteSpace(r.query).empty() && r.required.empty()) return WorkerError::kInvalidInput;
  if (r.query.size() > kMaxQueryBytes) return WorkerError::kInvalidInput;
  if (!(r.reserve_tokens < r.max_tokens && r.max_tokens <= kMaxRequestTokens)) return WorkerError::kInvalidInput;
  if (r.max_candidates < 1 || r.max_candidates > kMaxCandidates) return WorkerError::kInvalidInput;
  if (r.max_blocks == 0 || r.max_blocks > r.max_candidates || r.required.size() > r.max_candidates) {
    return WorkerError::kInvalidInput;
  }
  if (r.semantic_candidates.size() > r.max_candidates) return WorkerError::kInvalidInput;
  {
    std::vector<std::string_view> ids(r.semantic_candidates.begin(), r.semantic_candidates.end());
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return WorkerError::kInvalidInput;
  }
  if (r.graph_depth > kMaxGraphDepth) return WorkerError::kInvalidInput;
  if (r.evidence_per_term < 1 || r.evidence_per_term > kMaxEvidencePerTerm) return WorkerError::kInvalidInput;
  if (!IsDomain(r.policy_revision)) return WorkerError::kInvalidInput;
  CheckedRequest checked;
  checked.query_terms = ExtractQueryTerms(r.query);
  if (checked.query_terms.size() > kMaxQueryTerms) return WorkerError::kLimitExceeded;
  checked.budget = r.max_tokens - r.reserve_tokens;
  return checked;
}

std::string_view ExcerptModeName(ExcerptMode mode) {
  return mode == ExcerptMode::kQueryWindows ? "query_windows" : "full";
}

namespace {

void WriteTexts(JsonWriter& w, const std::vector<std::string>& texts) {
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
}

Value TextsToValue(const std::vector<std::string>& texts) {
  Value a = Value::Array();
  for (const std::string& t : texts) a.Push(Value::String(t));
  return a;
}

}  // namespace

void WriteContextRequestJson(const ContextRequest& r, std::string& out) {
  JsonWriter w(out);
  w.BeginObject();
  w.Key("query").String(r.query);
  w.Key("max_tokens").U64(r.max_tokens);
  w.Key("reserve_tokens").U64(r.reserve_tokens);
  w.Key("required");
  WriteTexts(w, r.required);
  w.Key("allowed");
  if (r.allowed) {
    WriteTexts(w, *r.allowed);
  } else {
    w.Null();
  }
  w.Key("semantic_candidates");
  WriteTexts(w, r.semantic_candidates);
  w.Key("policy_revision").String(r.policy_revision);
  w.Key("max_candidates").U64(r.max_candidates);
  w.Key("max_blocks").U64(r.max_blocks);
  w.Key("graph_depth").U64(r.graph_depth);
  w.Key("evidence_per_term").U64(r.evidence_per_term);
  w.Key("excerpt_mode").String(ExcerptModeName(r.excerpt_mode));
  w.EndObject();
}

Result<std::string> ExplanationRequestDigest(const ContextRequest& request) {
  std::string payload;
  WriteContextRequestJson(request, payload);
  return TaggedDigest(kExplanationRequestTag, payload);
}

Value ContextRequestToValue(const ContextRequest& r) {
  Value v = Value::Object();
  v.Set("query", Value::String(r.query));
  v.Set("max_tokens", Value::U64(r.max_tokens));
  v.Set("reserve_tokens", Value::U64(r.reserve_tokens));
  v.Set("required", TextsToValue(r.required));
  v.Set("allowed", r.allowed ? TextsToValue(*r.allowed) : Value::Null());
  v.Set("semantic_candidates", TextsToValue(r.semantic_candidates));
  v.Set("policy_revision", Value::String(r.policy_revision));
  v.Set("max_candidates", Value::U64(r.max_candidates));
  v.Set("max_blocks", Value::U64(r.max_blocks));
  v.Set("graph_depth", Value::U64(r.graph_depth));
  v.Set("evidence_per_term", Value::U64(r.evidence_per_term));
  v.Set("excerpt_mode", Value::String(std::string(ExcerptModeName(r.excerpt_mode))));
  return v;
}

}  // namespace morix
