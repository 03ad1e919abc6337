// The records that cross subsystem boundaries: what requests carry and what
// the worker answers. Plain values; each subsystem owns their rules.
// A "set of text" is a std::vector kept sorted by bytes and free of repeats.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morix {

using TextSet = std::vector<std::string>;  // ascending byte order, no repeats

struct Document {
  std::string id;
  std::string source;
  std::string text;
  uint64_t start_line = 0;

  bool operator==(const Document&) const = default;
};

enum class EdgeKind : uint8_t { kRequires = 0, kContradicts = 1, kSupports = 2, kRelated = 3 };

// The seven counts of the worker's `init` (also the broker's graph options).
struct Limits {
  std::optional<uint64_t> max_documents;
  std::optional<uint64_t> max_document_bytes;
  std::optional<uint64_t> max_total_bytes;
  std::optional<uint64_t> max_edges_per_document;
  std::optional<uint64_t> max_edges;
  std::optional<uint64_t> cache_entries;
  std::optional<uint64_t> cache_text_bytes;
};

enum class ExcerptMode : uint8_t { kFull = 0, kQueryWindows = 1 };

struct ContextRequest {
  std::string query;
  uint64_t max_tokens = 4096;
  uint64_t reserve_tokens = 0;
  TextSet required;
  std::optional<TextSet> allowed;  // none: no restriction
  std::vector<std::string> semantic_candidates;
  std::string policy_revision = "local-owner.v1";
  uint64_t max_candidates = 256;
  uint64_t max_blocks = 16;
  uint64_t graph_depth = 2;
  uint64_t evidence_per_term = 1;
  ExcerptMode excerpt_mode = ExcerptMode::kFull;

  bool operator==(const ContextRequest&) const = default;
};

struct Citation {
  std::string node_id;
  std::string source;
  std::string document_digest;
  uint64_t start_line = 0;
  uint64_t end_line = 0;

  bool operator==(const Citation&) const = default;
};

struct EvidenceBlock {
  std::string text;
  std::vector<Citation> citations;

  bool operator==(const EvidenceBlock&) const = default;
};

struct SelectionStats {
  uint64_t documents = 0;
  uint64_t lexical_matches = 0;
  uint64_t candidates = 0;
  uint64_t selected_blocks = 0;
  uint64_t selected_sources = 0;
  uint64_t query_terms = 0;
  uint64_t covered_terms = 0;
  uint64_t rendered_tokens = 0;
  uint64_t available_tokens = 0;
  uint64_t unavailable_roots = 0;
  uint64_t limit_rejected_roots = 0;
  uint64_t budget_rejected_roots = 0;

  bool operator==(const SelectionStats&) const = default;
};

struct ContextSnapshot {
  std::string id;
  std::string domain;
  std::string policy_revision;
  std::string tokenizer;
  uint64_t graph_revision = 0;
  std::vector<EvidenceBlock> blocks;
  SelectionStats stats;

  bool operator==(const ContextSnapshot&) const = default;
};

struct ContextPrompt {
  std::string schema;
  std::string id;
  std::string snapshot_id;
  std::string tokenizer;
  std::string rendered;
  uint64_t rendered_tokens = 0;
  uint64_t max_tokens = 0;
  std::map<std::string, std::vector<Citation>> citations;  // byte order of labels

  bool operator==(const ContextPrompt&) const = default;
};

struct ContextDelta {
  std::string base_id;
  std::string target_id;
  uint64_t graph_revision = 0;
  SelectionStats stats;
  std::vector<std::string> order;
  std::vector<EvidenceBlock> added;

  bool operator==(const ContextDelta&) const = default;
};

struct ContextViewHandle {
  std::string id;
  uint64_t generation = 0;

  bool operator==(const ContextViewHandle&) const = default;
};

struct ContextView {
  std::string id;
  ContextViewHandle view;
  ContextRequest request;
  std::string scope_id;
  ContextSnapshot snapshot;

  bool operator==(const ContextView&) const = default;
};

struct ContextViewSpec {
  std::string id;
  TextSet allowed_sources;
  TextSet writable_sources;
  std::string policy_revision;

  bool operator==(const ContextViewSpec&) const = default;
};

struct AnswerClaim {
  std::string text;
  TextSet citations;
  std::optional<uint16_t> confidence_bps;

  bool operator==(const AnswerClaim&) const = default;
};

struct AnswerDraft {
  std::string snapshot_id;
  std::vector<AnswerClaim> claims;
  bool abstain = false;

  bool operator==(const AnswerDraft&) const = default;
};

enum class ClaimVerdict : uint8_t { kSupported = 0, kUnsupported = 1, kContradicted = 2, kUnknown = 3 };

struct ClaimReview {
  std::string claim_key;
  ClaimVerdict verdict = ClaimVerdict::kSupported;
  TextSet reviewed_counterevidence;

  bool operator==(const ClaimReview&) const = default;
};

struct AnswerPolicy {
  uint64_t min_sources = 1;
  uint16_t high_confidence_bps = 8000;

  bool operator==(const AnswerPolicy&) const = default;
};

}  // namespace morix
