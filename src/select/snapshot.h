// Evidence blocks and sealed context snapshots: construction, validation,
// the block and snapshot digests, the rendered evidence text, the seal check
// and the value forms answered in responses.
//
//   auto block = NewEvidenceBlock(text, {citation});
//   auto snap = NewContextSnapshot(domain, policy, std::string(kTokenizerId), rev, blocks, stats);
//   Status s = VerifySnapshot(*snap, line_counter);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/error.h"
#include "common/value.h"
#include "select/citation_order.h"
#include "select/evidence_line.h"
#include "tokenizer/line_counts.h"
#include "tokenizer/token_cache.h"

namespace morix {

inline constexpr size_t kMaxBlockTextBytes = 1048576;
inline constexpr size_t kMaxBlockCitations = 4096;
inline constexpr size_t kMaxSnapshotBlocks = 4096;
inline constexpr size_t kMaxSnapshotTextBytes = 16777216;

inline constexpr std::string_view kEvidenceBlockTag = "morix.evidence-block.v1";
inline constexpr std::string_view kContextSnapshotTag = "morix.context-snapshot.v1";

// Sorts the citations, drops repeats (keeping the first) and validates the
// block; `Integrity` when it breaks a rule.
Result<EvidenceBlock> NewEvidenceBlock(std::string text, std::vector<Citation> citations);

// Text 1..1 MiB, 1..4096 strictly increasing citations, each with an
// identifier node_id, a label-text source, a hex64 digest and
// 1 <= start_line <= end_line. `Integrity` at the first broken rule.
Status ValidateEvidenceBlock(const EvidenceBlock& block);

// Appends the canonical citation JSON: {"node_id":..,"source":..,
// "document_digest":..,"start_line":..,"end_line":..}.
void WriteCitationJson(const Citation& citation, std::string& out);
// Appends the canonical block JSON: {"text":..,"citations":[..]}.
void WriteEvidenceBlockJson(const EvidenceBlock& block, std::string& out);
// Appends the canonical counters object, members in declaration order.
void WriteSelectionStatsJson(const SelectionStats& stats, std::string& out);

Result<std::string> EvidenceBlockDigest(const EvidenceBlock& block);

// Over [domain, policy_revision, tokenizer, graph_revision, [blocks..],
// {counters..}]; the id is not part of it.
Result<std::string> ContextSnapshotDigest(const ContextSnapshot& snapshot);

// Seals the snapshot with its own digest. Checks nothing else.
Result<ContextSnapshot> NewContextSnapshot(std::string domain, std::string policy_revision,
                                           std::string tokenizer, uint64_t graph_revision,
                                           std::vector<EvidenceBlock> blocks,
                                           const SelectionStats& stats);

// Content equality: everything but `id` and `graph_revision`.
bool SnapshotsEqual(const ContextSnapshot& a, const ContextSnapshot& b);

// One line per block (AppendEvidenceLine), joined by line feeds; no blocks
// give "".
std::string RenderEvidenceText(const std::vector<EvidenceBlock>& blocks);

// The seal check; every failure is `Integrity`. Counts the rendered evidence
// once through `lines` (also when the seal turns out not to match).
Status VerifySnapshot(const ContextSnapshot& snapshot, LineCounter& lines);

// What a passing VerifySnapshot computed on the way, for callers that need
// it next.
struct VerifiedEvidence {
  struct Span {
    size_t offset = 0;
    size_t size = 0;
  };
  std::string rendered;                    // RenderEvidenceText(blocks)
  std::vector<Span> text_json;             // each block's text as a JSON string, within `rendered`
  std::vector<std::string> block_digests;  // EvidenceBlockDigest of each block, when asked for

  std::string_view TextJson(size_t block) const {
    return std::string_view(rendered).substr(text_json[block].offset, text_json[block].size);
  }
};
enum class BlockDigests : bool { kSkip = false, kKeep = true };
// VerifySnapshot, keeping the rendered text and, with kKeep, the block
// digests (hashed in the same pass as the seal).
Result<VerifiedEvidence> VerifySnapshotEvidence(const ContextSnapshot& snapshot, LineCounter& lines,
                                                BlockDigests digests = BlockDigests::kSkip);

// Value forms (keys come out sorted when written).
Value CitationToValue(const Citation& citation);
Value CitationsToValue(const std::vector<Citation>& citations);
Value EvidenceBlockToValue(const EvidenceBlock& block);
Value EvidenceBlockToValue(EvidenceBlock&& block);
Value SelectionStatsToValue(const SelectionStats& stats);
Value ContextSnapshotToValue(const ContextSnapshot& snapshot);
Value ContextSnapshotToValue(ContextSnapshot&& snapshot);
// Add the member `snapshot` / `stats` to an object value.
void WriteSnapshotField(Value& object, const ContextSnapshot& snapshot);
void WriteStatsField(Value& object, const SelectionStats& stats);

// A snapshot sealed and checked in one step, with the rendered evidence the
// check produced: what a compilation hands to its answer.
struct SealedSnapshot {
  ContextSnapshot snapshot;
  std::string rendered;  // RenderEvidenceText(snapshot.blocks)
};

// NewContextSnapshot, then VerifySnapshot of the result, rendering and
// hashing the evidence once for both the seal and the check, with the
// rendered text for the caller. `counted` may name the token cache entry
// the caller's count of that text (CountJoinedLines of
// RenderEvidenceText(blocks)) was taken in: the check's count is then the
// hit on it while the cache holds it, as a lookup of the text would count.
// `Integrity` from either step; nothing is returned then.
Result<SealedSnapshot> SealContextSnapshot(std::string domain, std::string policy_revision,
                                           std::string tokenizer, uint64_t graph_revision,
                                           std::vector<EvidenceBlock> blocks, const SelectionStats& stats,
                                           LineCounter& lines, const TokenCacheEntry& counted = {});

// Verifies the snapshot and answers {"rendered": evidence text, "snapshot":
// its value}; the snapshot is consumed.
Result<Value> BuildSnapshotResult(ContextSnapshot snapshot, LineCounter& lines);

// The same answer for a snapshot whose seal was just checked: it is not
// verified again, but its rendered text is counted through `lines` once
// more, as the answer to any other snapshot counts it, so the cache's
// counters come out the same. `Integrity` when that count differs from the
// sealed `rendered_tokens`.
Result<Value> BuildSnapshotResult(SealedSnapshot sealed, LineCounter& lines);

}  // namespace morix
