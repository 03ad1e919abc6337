// Snapshot deltas. Block identity is the evidence block digest throughout.
#include "select/delta.h"

#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/table_hash.h"
#include "select/snapshot.h"

namespace morix {

// Verification with kKeep hands back one digest per block in block order, so the blocks can be
// compared by digest without hashing them again here.
Result<ContextDelta> ComputeContextDelta(const ContextSnapshot& base, const ContextSnapshot& target,
                                         LineCounter& lines) {
  auto target_evidence = VerifySnapshotEvidence(target, lines, BlockDigests::kKeep);
  if (!target_evidence) return target_evidence.error();
  auto base_evidence = VerifySnapshotEvidence(base, lines, BlockDigests::kKeep);
  if (!base_evidence) return base_evidence.error();
  if (base.domain != target.domain || base.policy_revision != target.policy_revision) {
    return WorkerError::kBaseMismatch;
  }

  // The set holds views into base_evidence, which must stay alive and unmoved while the set is
  // used.
  std::unordered_set<std::string_view, TextHash> in_base(base_evidence->block_digests.begin(),
                                                         base_evidence->block_digests.end());
  ContextDelta delta;
  delta.base_id = base.id;
  delta.target_id = target.id;
  delta.graph_revision = target.graph_revision;
  delta.stats = target.stats;
  delta.order = std::move(target_evidence->block_digests);
  for (size_t i = 0; i < target.blocks.size(); ++i) {
    // order[i] is the digest of target.blocks[i]. For a base of blocks A, B and a target of B, C,
    // the order is B, C and only C is added.
    if (!in_base.contains(delta.order[i])) delta.added.push_back(target.blocks[i]);
  }
  return delta;
}

Result<ContextSnapshot> ApplyContextDelta(const ContextSnapshot& base, const ContextDelta& delta,
                                          LineCounter& lines) {
  constexpr WorkerError kBroken = WorkerError::kIntegrity;
  auto base_evidence = VerifySnapshotEvidence(base, lines, BlockDigests::kKeep);
  if (!base_evidence) return base_evidence.error();
  if (delta.base_id != base.id) return WorkerError::kBaseMismatch;
  if (delta.order.size() > kMaxSnapshotBlocks) return kBroken;
  // Each added block must match its own entry of the order, so a longer list cannot be valid and
  // is refused before any block is hashed.
  if (delta.added.size() > delta.order.size()) return kBroken;
  std::unordered_set<std::string_view, TextHash> ordered;
  ordered.reserve(delta.order.size());
  for (const std::string& d : delta.order) {
    // A repeated digest would put the same block into the rebuilt snapshot twice.
    if (!ordered.insert(d).second) return kBroken;
  }

  std::unordered_map<std::string_view, const EvidenceBlock*, TextHash> by_digest;
  by_digest.reserve(base.blocks.size() + delta.added.size());
  // Verification has already hashed every base block; two base blocks never
  // share a digest once it passed.
  for (size_t i = 0; i < base.blocks.size(); ++i) {
    by_digest.emplace(base_evidence->block_digests[i], &base.blocks[i]);
  }
  std::vector<std::string> added_digests;
  added_digests.reserve(delta.added.size());
  // The digest of an added block is computed from its content, never read from the delta. A block
  // that the order does not name is refused, not ignored.
  for (const EvidenceBlock& block : delta.added) {
    MORIX_TRY(ValidateEvidenceBlock(block));
    auto digest = EvidenceBlockDigest(block);
    if (!digest) return digest.error();
    if (!ordered.contains(*digest)) return kBroken;
    // Refers into added_digests, whose capacity was reserved up front.
    added_digests.push_back(std::move(*digest));
    // The insert fails when the block is already in the base or was added before; a delta carries
    // only blocks the base lacks, each once.
    if (!by_digest.emplace(added_digests.back(), &block).second) return kBroken;
  }

  std::vector<EvidenceBlock> blocks;
  blocks.reserve(delta.order.size());
  // The order alone decides what the result holds and in which sequence. Base blocks it leaves out
  // are dropped, and a digest found in neither the base nor the added blocks fails the delta.
  // Blocks are copied because the base and the delta are const.
  for (const std::string& d : delta.order) {
    auto it = by_digest.find(d);
    if (it == by_digest.end()) return kBroken;
    blocks.push_back(*it->second);
  }

  // Domain, policy revision and tokenizer come from the base, since the delta carries none of them
  // here; the revision and stats come from the delta.
  auto rebuilt = NewContextSnapshot(base.domain, base.policy_revision, base.tokenizer, delta.graph_revision,
                                    std::move(blocks), delta.stats);
  if (!rebuilt) return rebuilt.error();
  // The id is the one recomputed by sealing, so a rebuilt snapshot that seals to another id is
  // refused before the fuller verification below.
  if (rebuilt->id != delta.target_id) return kBroken;
  MORIX_TRY(VerifySnapshot(*rebuilt, lines));
  return std::move(*rebuilt);
}

Value ContextDeltaToValue(const ContextDelta& delta) { return RecordValue<kContextDeltaFields>(delta); }
Value ContextDeltaToValue(ContextDelta&& delta) { return RecordValue<kContextDeltaFields>(std::move(delta)); }

}  // namespace morix
