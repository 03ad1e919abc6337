// Builds the DocumentNode of a validated document: its digests, declared
// names and term occurrences, interning the terms in the graph's
// dictionary. Internal to the graph library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/error.h"
#include "graph/document.h"
#include "graph/node_internal.h"
#include "graph/term_dictionary_internal.h"

namespace morix {

class NodeBuilder {
 public:
  explicit NodeBuilder(std::shared_ptr<TermDictionary> dict) : dict_(std::move(dict)), seed_(dict_->seed()) {}

  // `Integrity` when a digest cannot be written; the node is not indexed
  // (its slot is set when a graph inserts it).
  Result<std::shared_ptr<DocumentNode>> Build(Document doc);
  // The same with the digests already computed; cannot fail.
  std::shared_ptr<DocumentNode> Build(Document doc, const DocumentDigests& digests);

  // Scan callbacks (see ScanTerms); inlined into the scan.
  [[gnu::always_inline]] void Piece(std::string_view piece, uint8_t form);
  [[gnu::always_inline]] void Word(std::string_view word, uint8_t form);
  [[gnu::always_inline]] void LineEnd();

 private:
  struct Local {
    uint32_t text_at;  // in text_
    uint32_t text_len;
    TermId id;         // kNoTerm until resolved
    uint32_t count;
    uint32_t last_line_plus1;
    uint32_t line_count;
    uint32_t first_line;
    uint32_t pool_at;
    bool in_source;
  };
  struct LineHit {
    uint32_t local;
    uint32_t line;
  };

  // The document's own terms: most pieces repeat within a document, and
  // this small table spares them the graph-wide dictionary. A key is the
  // bytes themselves for terms of up to 8 bytes, else a hash. Both the
  // hash and the slot take the dictionary's random seed, so a crafted
  // document cannot pile its terms onto one probe chain.
  struct LocalSlot {
    uint64_t key;
    uint32_t len;
    uint32_t local_plus1;  // 0 when empty
  };
  [[gnu::always_inline]] uint64_t TermKey(std::string_view term) const;
  size_t SlotOf(uint64_t key, uint32_t len, size_t mask) const {
    return static_cast<size_t>(HashKey(key ^ (uint64_t{len} << 56), seed_)) & mask;
  }
  // The local index of `term`, entered when new.
  [[gnu::always_inline]] uint32_t LocalFor(std::string_view term);
  // Enters `term`, which the table lacks, under `key` at the empty `slot`
  // its probe ended on; grows the table first (and probes it again) when
  // it would be more than half full.
  [[gnu::noinline]] uint32_t AddLocal(std::string_view term, uint64_t key, size_t slot);
  void GrowLocalTable();

  std::shared_ptr<TermDictionary> dict_;
  uint64_t seed_;
  std::vector<Local> locals_;
  std::string text_;  // the locals' term texts
  std::vector<LocalSlot> local_table_;  // the first local_mask_ + 1 slots are in use
  size_t local_mask_ = 0;
  std::vector<uint32_t> used_slots_;
  std::vector<LineHit> hits_;
  std::vector<std::string> declared_;
  std::string scratch_;
  std::vector<std::string_view> batch_texts_;
  std::vector<uint32_t> batch_hashes_;
  std::vector<TermId> batch_ids_;
  std::vector<uint64_t> order_;
  std::vector<uint64_t> order_spare_;
  uint32_t line_ = 0;
  uint32_t words_in_line_ = 0;
  bool prev_keyword_ = false;
  bool in_source_ = false;
};

}  // namespace morix
