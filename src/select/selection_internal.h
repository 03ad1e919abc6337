// The selection of one compilation as it grows: the selected documents, the
// selected blocks in selection order with their rendered lines, what the
// blocks cover per document, the satisfied terms and the evidence record
// (per query term, the sources and texts counted as its evidence).
//
//   Selection selection(graph.slot_count(), terms);
//   selection.Merge(std::move(*block), node);
//   selection.Select(&node);
//   selection.UpdateEvidence();
//   uint64_t tokens = lines.CountJoinedLines(selection.Render());
//
// Nothing selected is ever taken back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.h"
#include "common/table_hash.h"
#include "select/compile_scope_internal.h"

namespace morix::compile_internal {

// The sources and text digests counted for one query term. The gain test
// only looks while fewer than evidence_per_term (at most 4) are counted, so
// linear scans are cheap.
struct TermEvidence {
  std::vector<std::string_view> sources;
  std::vector<std::string_view> text_digests;  // the 32 raw bytes of each

  bool Seen(const DocumentNode& d) const {
    return std::find(sources.begin(), sources.end(), d.source()) != sources.end() ||
           std::find(text_digests.begin(), text_digests.end(), d.raw_text_digest()) != text_digests.end();
  }
};

// A block a root option would add, before it is built: a block built
// already (the root's query windows), or the full-document block of `node`.
struct PendingBlock {
  const DocumentNode* node = nullptr;
  const EvidenceBlock* built = nullptr;

  std::string_view text() const { return built ? built->text : node->text(); }
  std::vector<Citation> citations() const;
  void AppendLine(std::string& out) const;
};

// Holds views of the graph's documents and texts: the graph must not change
// while it lives. Not copyable.
class Selection {
 public:
  // `terms` must outlive this.
  Selection(size_t slot_count, const QueryTerms& terms);
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool Selected(const DocumentNode* d) const { return selected_[d->index()] != 0; }
  void Select(const DocumentNode* d) {
    if (!selected_[d->index()]) {
      selected_[d->index()] = 1;
      ++selected_count_;
    }
  }
  uint64_t selected_count() const { return selected_count_; }
  size_t block_count() const { return blocks_.size(); }

  // Folds `block` into the selected block of equal text, or appends it, and
  // notes what its citations cover. `block` cites `d` alone.
  void Merge(EvidenceBlock block, const DocumentNode& d);
  // Counts into the evidence record the coverage that merges added since the
  // last call: the new (document, term) pairs, documents in ascending id
  // order, then terms in order.
  void UpdateEvidence();

  // Terms some selected document declares and its blocks cover.
  TermMask satisfied() const { return satisfied_; }
  const TermEvidence& evidence(size_t term) const { return evidence_[term]; }
  // Query terms with at least one counted source.
  uint64_t covered_terms() const;

  // The rendered evidence text of the selected blocks.
  std::string Render();
  // The rendered text the selection would have with `blocks` merged in, in
  // order, as Merge would fold or append them; changes nothing. None when the
  // merge would leave more than `max_blocks` blocks (nothing is rendered then).
  std::optional<std::string> RenderWith(const std::vector<PendingBlock>& blocks, uint64_t max_blocks);

  // Hands the selected blocks over; the selection is spent afterwards.
  std::vector<EvidenceBlock> TakeBlocks();

 private:
  // Renders again the lines of blocks that folds changed since.
  void RefreshLines();

  const QueryTerms& terms_;
  std::vector<uint8_t> selected_;  // per slot
  uint64_t selected_count_ = 0;
  // A deque keeps each block (and the text the index views) in place.
  std::deque<EvidenceBlock> blocks_;
  std::vector<std::string> block_lines_;                      // rendered line per block
  std::vector<size_t> stale_lines_;                           // blocks folded into since rendered
  std::vector<uint8_t> stale_;                                // per block
  std::unordered_map<std::string_view, size_t, TextHash> block_index_;  // text -> block
  std::unordered_map<uint64_t, TermMask> coverage_;           // slot -> covered terms
  std::vector<std::pair<const DocumentNode*, TermMask>> gained_;  // since UpdateEvidence
  TermMask satisfied_ = 0;
  std::vector<TermEvidence> evidence_;  // per query term
};

}  // namespace morix::compile_internal
