// DocumentNode: the shared, immutable record of one stored document with
// its digests, slot, term occurrences and declared names.
//
//   const DocumentNode* n = graph.Find("guide");
//   if (auto occ = n->FindTerm("parse")) Use(occ->weight, occ->lines);
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"
#include "graph/term_dictionary.h"

namespace morix {

// The ascending, distinct line indexes (from 0) at which a term occurs in
// one document. A view into its node.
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
    Iterator(const uint32_t* many, uint32_t one, size_t i) : many_(many), one_(one), i_(i) {}
    uint64_t operator*() const { return many_ ? many_[i_] : one_; }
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
    const uint32_t* many_ = nullptr;
    uint32_t one_ = 0;
    size_t i_ = 0;
  };

  LineList() = default;
  static LineList Single(uint32_t line) { return LineList(nullptr, 1, line); }
  static LineList Many(const uint32_t* lines, uint32_t n) { return LineList(lines, n, 0); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const { return Iterator(many_, one_, 0); }
  Iterator end() const { return Iterator(many_, one_, size_); }
  // The smallest index that is at least `lo`, if any (binary search).
  std::optional<uint64_t> FirstAtLeast(uint64_t lo) const;
  std::vector<uint64_t> ToVector() const { return std::vector<uint64_t>(begin(), end()); }

 private:
  LineList(const uint32_t* p, uint32_t n, uint32_t one) : many_(p), size_(n), one_(one) {}

  const uint32_t* many_ = nullptr;
  uint32_t size_ = 0;
  uint32_t one_ = 0;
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
  ~DocumentNode();
  DocumentNode(const DocumentNode&) = delete;
  DocumentNode& operator=(const DocumentNode&) = delete;

  const Document& document() const { return document_; }
  std::string_view id() const { return document_.id; }
  std::string_view source() const { return document_.source; }
  std::string_view text() const { return document_.text; }
  uint64_t start_line() const { return document_.start_line; }
  // 64 lowercase hex characters each.
  std::string_view digest() const { return {digest_.data(), digest_.size()}; }
  std::string_view text_digest() const { return {text_digest_.data(), text_digest_.size()}; }
  // The slot number.
  uint64_t index() const { return index_; }

  // Terms of the lines and of the source.
  size_t term_count() const { return term_ids_.size(); }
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

  DocumentNode() = default;
  size_t LocalIndex(TermId term) const;
  TermOccurrence OccurrenceAt(size_t k) const;

  Document document_;
  std::array<char, 64> digest_{};
  std::array<char, 64> text_digest_{};
  uint64_t index_ = 0;
  std::shared_ptr<TermDictionary> dict_;
  // Parallel arrays, ascending by term id. meta: weight in bits 0-1,
  // in_lines bit 2, in_source bit 3, form in bits 4-5 (none or [0] / one
  // inline index in `data` / `data` is an offset into `line_pool_` where
  // the count is followed by the indexes).
  std::vector<TermId> term_ids_;
  std::vector<uint32_t> term_data_;
  std::vector<uint8_t> term_meta_;
  std::vector<uint32_t> line_pool_;
  TextSet declarations_;
};

// The declared names of a text: in each line, among its first eight words,
// every word that follows one of fn, def, enum, class, trait, struct,
// function, interface (exact case), lowercased.
TextSet ExtractDeclarations(std::string_view text);

}  // namespace morix
