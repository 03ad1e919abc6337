// DocumentNode: the shared, immutable record of one stored document with
// its digests, slot, term occurrences and declared names.
//
//   const DocumentNode* n = graph.Find("guide");
//   if (auto occ = n->FindTerm("parse")) Use(occ->weight, occ->lines);
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/records.h"
#include "graph/term_dictionary_internal.h"

namespace morix {

// The ascending, distinct line indexes (from 0) at which a term occurs in
// one document. A view into its node; indexing is O(1).
class LineList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint64_t;
    Iterator() = default;
    Iterator(const LineList& list, size_t i) : packed_(list.packed_), one_(list.one_), width_(list.width_), i_(i) {}
    uint64_t operator*() const { return packed_ ? Read(packed_, width_, i_) : one_; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const uint8_t* packed_ = nullptr;
    uint32_t one_ = 0;
    uint8_t width_ = 1;
    size_t i_ = 0;
  };

  LineList() = default;
  static LineList Single(uint32_t line) { return LineList(nullptr, 1, line, 1); }
  // `n` indexes of `width` bytes each (1, 2 or 4), native byte order.
  static LineList Packed(const uint8_t* indexes, uint32_t n, uint8_t width) { return LineList(indexes, n, 0, width); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t operator[](size_t i) const { return packed_ ? Read(packed_, width_, i) : one_; }
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size_); }
  // The smallest index that is at least `lo`, if any (binary search).
  std::optional<uint64_t> FirstAtLeast(uint64_t lo) const;
  std::vector<uint64_t> ToVector() const { return std::vector<uint64_t>(begin(), end()); }

  static uint32_t Read(const uint8_t* p, uint8_t width, size_t i) {
    if (width == 1) return p[i];
    if (width == 2) {
      uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  }

 private:
  LineList(const uint8_t* p, uint32_t n, uint32_t one, uint8_t width)
      : packed_(p), size_(n), one_(one), width_(width) {}

  const uint8_t* packed_ = nullptr;
  uint32_t size_ = 0;
  uint32_t one_ = 0;
  uint8_t width_ = 1;
};

// How one term occurs in one document.
struct TermOccurrence {
  LineList lines;          // empty when the term occurs only in the source
  uint8_t weight = 0;      // occurrences in lines and source, capped at 3
  bool in_lines = false;   // lines is not empty
  bool in_source = false;  // the source label holds the term
};

class DocumentNode {
 public:
  // Only the node builder makes nodes; the key lets it do so through
  // std::make_shared, which puts the node and its count in one block.
  class BuildKey {
    friend class NodeBuilder;
    BuildKey() = default;
  };
  explicit DocumentNode(BuildKey) {}
  ~DocumentNode();
  DocumentNode(const DocumentNode&) = delete;
  DocumentNode& operator=(const DocumentNode&) = delete;

  const Document& document() const { return document_; }
  std::string_view id() const { return document_.id; }
  std::string_view source() const { return document_.source; }
  std::string_view text() const { return document_.text; }
  uint64_t start_line() const { return document_.start_line; }
  // 64 lowercase hex characters each, written on each call: the node
  // keeps the 32 bytes.
  std::string digest() const { return ToHex(digest_); }
  std::string text_digest() const { return ToHex(text_digest_); }
  // The 32 bytes of the text digest; equal exactly when text_digest() is.
  std::string_view raw_text_digest() const {
    return {reinterpret_cast<const char*>(text_digest_.data()), text_digest_.size()};
  }
  // The slot number.
  uint64_t index() const { return index_; }
  // Unique among the nodes this process builds, never reused: equal serials
  // mean one node, and so one id, source, text and start line. Lets a memo
  // key what it renders from a node without holding its bytes.
  uint64_t serial() const { return serial_; }

  // Terms of the lines and of the source.
  size_t term_count() const { return term_count_; }
  std::optional<TermOccurrence> FindTerm(std::string_view term) const;
  // By the id the owning graph gives the term (ContextGraph::FindTerm).
  std::optional<TermOccurrence> FindTerm(TermId term) const;
  bool HasTerm(TermId term) const { return LocalIndex(term) != kNotHere; }
  // The whole term map in byte order of the terms (allocates; the views
  // stay valid while the graph is not changed).
  std::vector<std::pair<std::string_view, TermOccurrence>> SortedTerms() const;

  // Names declared near the start of a line, lowercased, in byte order.
  const TextSet& declarations() const { return declarations_; }
  bool Declares(std::string_view name) const;

 private:
  friend class ContextGraph;
  friend class NodeBuilder;
  static constexpr size_t kNotHere = static_cast<size_t>(-1);

  size_t LocalIndex(TermId term) const;
  TermOccurrence OccurrenceAt(size_t k) const;
  // Term arrays in one block, each element `width` bytes wide: ids
  // (ascending, see narrow_), then a meta byte per term, then a value per term, then
  // the line pool, then 4 bytes of padding, so that any element is read
  // as one 4-byte load and a mask.
  static uint32_t ReadPacked(const uint8_t* p, uint8_t width, size_t i) {
    uint32_t v;
    std::memcpy(&v, p + size_t{width} * i, 4);
    return width >= 4 ? v : v & ((uint32_t{1} << (8 * width)) - 1);
  }
  static void WritePacked(uint8_t* p, uint8_t width, size_t i, uint32_t v) {
    std::memcpy(p + size_t{width} * i, &v, width);  // little-endian: the low bytes
  }
  const uint8_t* term_ids() const { return store_.get(); }
  // The first narrow_ ids (those below 2^(8 * (id_width_ - 1))) take a
  // byte less than the others: ids come first-met first-numbered, so the
  // common terms of a large corpus have the small ones.
  const uint8_t* wide_ids() const { return term_ids() + size_t{narrow_width()} * narrow_; }
  uint8_t narrow_width() const { return static_cast<uint8_t>(id_width_ - 1); }
  TermId TermAt(size_t k) const {
    if (k < narrow_) return ReadPacked(term_ids(), narrow_width(), k);
    return ReadPacked(wide_ids(), id_width_, k - narrow_);
  }
  const uint8_t* term_meta() const { return term_ids() + size_t{id_width_} * term_count_ - narrow_; }
  const uint8_t* term_data() const { return term_meta() + term_count_; }
  const uint8_t* line_pool() const { return term_data() + size_t{data_width_} * term_count_; }
  uint8_t WeightAt(size_t k) const { return term_meta()[k] & 3u; }
  // The value of term k: its low bytes in the value array, two more bits
  // in the meta byte.
  uint32_t ValueAt(size_t k) const {
    const uint32_t high = term_meta()[k] >> 6;
    return ReadPacked(term_data(), data_width_, k) | (data_width_ >= 4 ? 0 : high << (8 * data_width_));
  }

  Document document_;
  Sha256Bytes digest_{};
  Sha256Bytes text_digest_{};
  uint64_t serial_ = 0;
  std::shared_ptr<TermDictionary> dict_;
  // meta: weight in bits 0-1, in_lines bit 2, in_source bit 3, form in
  // bits 4-5, the value's top bits in bits 6-7. form 0: no lines or just
  // line 0 (told apart by in_lines); 1: one other line, the value; 2: a
  // list in the pool at element offset `value` (its count, then the
  // indexes). Each array's width is the fewest bytes its largest element
  // needs (ids 1-4, values 0-4, pool elements 1, 2 or 4).
  std::unique_ptr<uint8_t[]> store_;
  size_t store_bytes_ = 0;
  uint32_t term_count_ = 0;
  uint32_t index_ = 0;  // slots stay below 2^30
  uint32_t narrow_ = 0;  // 0 when id_width_ is 1
  uint8_t id_width_ = 1;
  uint8_t data_width_ = 0;
  uint8_t line_width_ = 1;
  // Set by the graph that indexes the node: the width of its posting
  // positions.
  uint8_t position_width_ = 4;
  TextSet declarations_;
};

// The declared names of a text: in each line, among its first eight words,
// every word that follows one of fn, def, enum, class, trait, struct,
// function, interface (exact case), lowercased.
TextSet ExtractDeclarations(std::string_view text);

}  // namespace morix
