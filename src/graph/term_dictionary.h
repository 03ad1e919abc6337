// The graph's interned terms: one entry per distinct term text, addressed
// by a dense id that is reused once no node refers to it, holding the
// term's postings (slot and occurrence weight per indexed document).
//
//   TermId t = dict.Find("parse");
//   if (t != kNoTerm) for (Posting p : dict.Postings(t)) Use(p.slot());
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morix {

using TermId = uint32_t;
inline constexpr TermId kNoTerm = UINT32_MAX;

// One document's entry in a term's posting list: its slot and the term's
// occurrence weight (1..3) in it, packed into four bytes.
struct Posting {
  uint32_t packed;

  static constexpr uint64_t kMaxSlot = (uint64_t{1} << 30) - 1;
  static Posting Make(uint64_t slot, uint8_t weight) {
    return Posting{static_cast<uint32_t>(slot << 2) | (weight & 3u)};
  }
  uint64_t slot() const { return packed >> 2; }
  uint8_t weight() const { return static_cast<uint8_t>(packed & 3u); }
};

// A growable array of postings that keeps up to two inline: most terms of
// a large corpus occur in one or two documents.
class PostingList {
 public:
  PostingList() = default;
  ~PostingList() { Free(); }
  PostingList(PostingList&& other) noexcept;
  PostingList& operator=(PostingList&& other) noexcept;
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Posting* data() const { return capacity_ <= kInline ? inline_ : heap_; }
  Posting* data() { return capacity_ <= kInline ? inline_ : heap_; }
  Posting& operator[](size_t i) { return data()[i]; }
  const Posting& operator[](size_t i) const { return data()[i]; }
  std::span<const Posting> view() const { return {data(), size_}; }
  size_t capacity() const { return capacity_; }

  void PushBack(Posting p);
  void PopBack();

 private:
  static constexpr uint32_t kInline = 2;
  void Free();
  void Reserve(uint32_t capacity);

  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  union {
    Posting inline_[kInline];
    Posting* heap_;
  };
};

class TermDictionary {
 public:
  TermDictionary();
  TermDictionary(const TermDictionary&) = delete;
  TermDictionary& operator=(const TermDictionary&) = delete;

  // The id of `text`, or kNoTerm.
  TermId Find(std::string_view text) const;
  // The id of `text`, creating an entry without references when new.
  TermId FindOrAdd(std::string_view text);
  // References held by built nodes; the entry is freed at zero.
  void AddRef(TermId id) { ++entries_[id].refs; }
  void Release(TermId id);

  std::string_view Text(TermId id) const { return entries_[id].text; }
  PostingList& Postings(TermId id) { return entries_[id].postings; }
  const PostingList& Postings(TermId id) const { return entries_[id].postings; }
  // Scratch for one node build at a time; 0 when unused.
  uint32_t& Mark(TermId id) { return entries_[id].mark; }

  // Empties every posting list (a graph being dropped).
  void ClearPostings();

  size_t size() const { return live_; }
  // Bytes held by the entries and the table (for measurements).
  size_t MemoryBytes() const;

 private:
  struct Entry {
    std::string text;
    uint32_t hash = 0;
    uint32_t refs = 0;
    uint32_t mark = 0;
    PostingList postings;
  };

  uint32_t Hash(std::string_view text) const;
  void Grow();
  void EraseFromTable(TermId id);

  std::vector<Entry> entries_;
  std::vector<TermId> free_ids_;
  std::vector<uint32_t> table_;  // id + 1, 0 when empty; linear probing
  size_t live_ = 0;
  uint64_t seed_;
};

}  // namespace morix
