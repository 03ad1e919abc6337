// The graph's interned terms: one entry per distinct term text, addressed
// by a dense id that is reused once no node refers to it, holding the
// term's postings (slot and occurrence weight per indexed document).
//
//   TermId t = dict.Find("parse");
//   if (t != kNoTerm) for (Posting p : dict.Postings(t)) Use(p.slot());
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/table_hash.h"

namespace morix {

using TermId = uint32_t;
inline constexpr TermId kNoTerm = UINT32_MAX;

// Byte equality without a library call: terms are short.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 4);
    std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4);
    std::memcpy(&y1, q + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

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

// A growable array of postings in 12 bytes that keeps up to two inline:
// most terms of a large corpus occur in one or two documents. A longer
// list sits on the heap after a 4-byte capacity, in blocks whose sizes
// fill malloc's chunks exactly (capacity + 3 is a power of two, or from
// 64 on also three times one), so no chunk carries unused tail bytes.
class PostingList {
 public:
  PostingList() = default;
  ~PostingList() { Free(); }
  PostingList(PostingList&& other) noexcept;
  PostingList& operator=(PostingList&& other) noexcept;
  PostingList(const PostingList&) = delete;
  PostingList& operator=(const PostingList&) = delete;

  size_t size() const { return size_ & ~kHeapBit; }
  bool empty() const { return size() == 0; }
  const Posting* data() const { return on_heap() ? Block() + 1 : inline_; }
  Posting* data() { return on_heap() ? Block() + 1 : inline_; }
  Posting& operator[](size_t i) { return data()[i]; }
  const Posting& operator[](size_t i) const { return data()[i]; }
  std::span<const Posting> view() const { return {data(), size()}; }
  size_t capacity() const { return on_heap() ? Block()[0].packed : kInline; }
  // Bytes of the heap block, 0 when inline (measurements).
  size_t heap_bytes() const { return on_heap() ? (capacity() + 1) * sizeof(Posting) : 0; }

  void PushBack(Posting p);
  void PopBack();

  // Whether `n` is a heap capacity: the ones a block may have.
  static bool IsCapacity(size_t n) {
    const size_t x = n + 3;
    if (x < 8) return false;
    const size_t odd = x >> __builtin_ctzll(x);
    return odd == 1 || (odd == 3 && x > 64);
  }
  // The smallest heap capacity above `n`.
  static uint32_t CapacityAbove(size_t n);

 private:
  static constexpr uint32_t kInline = 2;
  static constexpr uint32_t kHeapBit = uint32_t{1} << 31;  // slots keep 30 bits, so sizes never get there

  bool on_heap() const { return (size_ & kHeapBit) != 0; }
  // The heap block: its capacity, then the postings.
  Posting* Block() const {
    Posting* p;
    std::memcpy(&p, words_, sizeof p);
    return p;
  }
  void Free();
  // Moves the postings into a block of `capacity` (or inline when it is
  // kInline).
  void Reallocate(uint32_t capacity);

  uint32_t size_ = 0;
  union {
    Posting inline_[kInline];
    uint32_t words_[2];  // the block's address, unaligned
  };
};

// A term's text in 16 bytes: up to 15 bytes inline, longer ones on the
// heap. Half a std::string; most terms are short.
class TermText {
 public:
  TermText() { bytes_[kTag] = 0; }
  ~TermText() { Clear(); }
  TermText(const TermText&) = delete;
  TermText& operator=(const TermText&) = delete;

  void Assign(std::string_view s);
  void Clear();
  std::string_view view() const {
    if (bytes_[kTag] != kHeap) return {bytes_, static_cast<size_t>(bytes_[kTag])};
    char* p;
    uint32_t n;
    std::memcpy(&p, bytes_, sizeof p);
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return {p, n};
  }
  size_t heap_bytes() const { return bytes_[kTag] == kHeap ? view().size() : 0; }

 private:
  static constexpr size_t kTag = 15;
  static constexpr char kHeap = static_cast<char>(0x7F);
  char bytes_[16];
};

class TermDictionary {
 public:
  TermDictionary();
  TermDictionary(const TermDictionary&) = delete;
  TermDictionary& operator=(const TermDictionary&) = delete;

  // The per-process random seed of every hash over term texts.
  uint64_t seed() const { return seed_; }
  // The hash every lookup uses (seeded per process).
  uint32_t Hash(std::string_view text) const {
    const uint64_t h = TableHash(text, seed_);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // The id of `text`, or kNoTerm.
  TermId Find(std::string_view text) const { return FindHashed(text, Hash(text)); }
  TermId FindHashed(std::string_view text, uint32_t hash) const;
  // The id of `text` (its hash given), creating an entry without
  // references when new.
  TermId FindOrAddHashed(std::string_view text, uint32_t hash);
  TermId FindOrAdd(std::string_view text) { return FindOrAddHashed(text, Hash(text)); }
  // FindOrAddHashed for `n` terms at once; their cache misses overlap.
  void FindOrAddMany(const std::string_view* texts, const uint32_t* hashes, size_t n, TermId* out);
  // Warms the caches for a coming Postings(id) call and its append.
  void PrefetchEntry(TermId id) const { __builtin_prefetch(&At(id)); }
  void PrefetchPostingTail(TermId id) const {
    const PostingList& list = At(id).postings;
    __builtin_prefetch(list.data() + list.size(), 1);
  }
  // References held by built nodes; the entry is freed at zero.
  void AddRef(TermId id) { ++At(id).refs; }
  void Release(TermId id);

  // Whether `id` names an entry slot (live or free).
  bool Holds(TermId id) const { return id < next_id_; }
  // Entries never move: a text view stays valid while its term lives.
  std::string_view Text(TermId id) const { return At(id).text.view(); }
  PostingList& Postings(TermId id) { return At(id).postings; }
  const PostingList& Postings(TermId id) const { return At(id).postings; }
  // Empties every posting list (a graph being dropped).
  void ClearPostings();

  size_t size() const { return live_; }
  // Bytes held by the entries, the table and the postings (measurements).
  size_t MemoryBytes() const;

 private:
  // 32 bytes. The hash is not kept: only a term's removal needs it again.
  struct Entry {
    TermText text;
    uint32_t refs = 0;
    PostingList postings;
  };
  static constexpr size_t kChunkBits = 12;
  static constexpr size_t kChunk = size_t{1} << kChunkBits;

  Entry& At(TermId id) { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }
  const Entry& At(TermId id) const { return chunks_[id >> kChunkBits][id & (kChunk - 1)]; }
  void Grow();
  void EraseFromTable(TermId id);

  // Entries in fixed chunks, so growing never moves one.
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  size_t next_id_ = 0;
  std::vector<TermId> free_ids_;
  // Linear probing; each slot holds hash << 32 | (id + 1), 0 when empty,
  // so probes compare hashes without touching entries.
  std::vector<uint64_t> table_;
  size_t live_ = 0;
  uint64_t seed_;
};

}  // namespace morix
