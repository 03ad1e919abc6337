// Interned terms: an open-addressing table of ids over entries kept in
// fixed chunks, and the small posting lists they hold.
#include "graph/term_dictionary_internal.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "common/seed.h"

namespace morix {

static_assert(sizeof(PostingList) == 12);

// Starts empty (nothing to free), then takes `other` over.
PostingList::PostingList(PostingList&& other) noexcept { *this = std::move(other); }

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    Free();
    size_ = other.size_;
    std::memcpy(words_, other.words_, sizeof(words_));
    other.size_ = 0;
  }
  return *this;
}

void PostingList::Free() {
  if (on_heap()) delete[] Block();
  size_ = 0;
}

uint32_t PostingList::CapacityAbove(size_t n) {
  // The smallest x = capacity + 3 of the allowed forms that is at least n + 4.
  const size_t x = std::max<size_t>(n + 4, 8);
  const size_t pow2 = std::bit_ceil(x);
  const size_t three = pow2 / 4 * 3;
  return static_cast<uint32_t>((x > 64 && three >= x ? three : pow2) - 3);
}

void PostingList::Reallocate(uint32_t capacity) {
  const uint32_t n = static_cast<uint32_t>(size());
  Posting* old = on_heap() ? Block() : nullptr;
  const Posting* from = data();
  if (capacity == kInline) {
    Posting keep[kInline];
    std::memcpy(keep, from, n * sizeof(Posting));
    delete[] old;
    std::memcpy(inline_, keep, n * sizeof(Posting));
    size_ = n;
    return;
  }
  Posting* fresh = new Posting[size_t{capacity} + 1];
  fresh[0].packed = capacity;
  std::memcpy(fresh + 1, from, n * sizeof(Posting));
  delete[] old;
  std::memcpy(words_, &fresh, sizeof fresh);
  size_ = n | kHeapBit;
}

void PostingList::PushBack(Posting p) {
  // Growth steps of 1.33-2x, each an allocation and a copy. Only a size
  // that is a capacity can be full, so the block's header is read then
  // only: a long list's append touches just its tail.
  const size_t n = size();
  if (!on_heap()) {
    if (n == kInline) Reallocate(CapacityAbove(kInline));
  } else if (IsCapacity(n) && n == capacity()) {
    Reallocate(CapacityAbove(n));
  }
  data()[n] = p;
  ++size_;
}

void PostingList::PopBack() {
  --size_;
  // Give memory back once a list has shrunk well below its capacity, so a
  // term that lost most of its documents does not keep their room. Looked
  // at when the size is a capacity, which a shrinking list passes through.
  const size_t n = size();
  if (!on_heap() || !(IsCapacity(n) || n == kInline)) return;
  const size_t cap = capacity();
  if (cap <= 16 || n >= cap / 4) return;
  Reallocate(n <= kInline ? kInline : CapacityAbove(2 * n));
}

void TermText::Assign(std::string_view s) {
  Clear();
  if (s.size() < kTag) {
    std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<char>(s.size());
    return;
  }
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(bytes_, &p, sizeof p);
  std::memcpy(bytes_ + 8, &n, sizeof n);
  bytes_[kTag] = kHeap;
}

void TermText::Clear() {
  if (bytes_[kTag] == kHeap) {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    delete[] p;
  }
  bytes_[kTag] = 0;
}

TermDictionary::TermDictionary() : table_(64, 0), seed_(RandomSeed() | 1) {}

TermId TermDictionary::FindHashed(std::string_view text, uint32_t hash) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = table_[i];
    if (slot == 0) return kNoTerm;
    if (static_cast<uint32_t>(slot >> 32) == hash) {
      const TermId id = static_cast<TermId>(slot) - 1;
      if (SameBytes(At(id).text.view(), text)) return id;
    }
  }
}

TermId TermDictionary::FindOrAddHashed(std::string_view text, uint32_t hash) {
  size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const uint64_t slot = table_[i];
    if (slot == 0) break;
    if (static_cast<uint32_t>(slot >> 32) == hash) {
      const TermId id = static_cast<TermId>(slot) - 1;
      if (SameBytes(At(id).text.view(), text)) return id;
    }
  }
  // Up to three quarters full: slots hold the hash, so a probe seldom
  // leaves its cache line, and a large corpus's table stays half the size.
  if ((live_ + 1) * 4 > table_.size() * 3) {
    Grow();
    mask = table_.size() - 1;
    for (i = hash & mask; table_[i] != 0; i = (i + 1) & mask) {
    }
  }
  TermId id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<TermId>(next_id_++);
    if ((id & (kChunk - 1)) == 0) chunks_.push_back(std::make_unique<Entry[]>(kChunk));
  }
  Entry& e = At(id);
  e.text.Assign(text);
  e.refs = 0;
  table_[i] = (static_cast<uint64_t>(hash) << 32) | (uint64_t{id} + 1);
  ++live_;
  return id;
}

void TermDictionary::FindOrAddMany(const std::string_view* texts, const uint32_t* hashes, size_t n, TermId* out) {
  // Three sweeps: table slots, then the entries they name, then the real
  // lookups, which now mostly hit the cache.
  const size_t mask = table_.size() - 1;
  for (size_t i = 0; i < n; ++i) __builtin_prefetch(&table_[hashes[i] & mask]);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = hashes[i] & mask;; j = (j + 1) & mask) {
      const uint64_t slot = table_[j];
      if (slot == 0) break;
      if (static_cast<uint32_t>(slot >> 32) == hashes[i]) {
        PrefetchEntry(static_cast<TermId>(slot) - 1);
        break;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = FindOrAddHashed(texts[i], hashes[i]);
}

void TermDictionary::Grow() {
  RehashProbedTable(table_, table_.size() * 2);
}

void TermDictionary::EraseFromTable(TermId id) {
  EraseProbedSlot(table_, (static_cast<uint64_t>(Hash(At(id).text.view())) << 32) | (uint64_t{id} + 1));
}

void TermDictionary::Release(TermId id) {
  Entry& e = At(id);
  assert(e.refs > 0);
  if (--e.refs != 0) return;
  assert(e.postings.empty());
  EraseFromTable(id);
  e.text.Clear();
  e.postings = PostingList();
  free_ids_.push_back(id);
  --live_;
}

void TermDictionary::ClearPostings() {
  for (size_t id = 0; id < next_id_; ++id) At(static_cast<TermId>(id)).postings = PostingList();
}

size_t TermDictionary::MemoryBytes() const {
  size_t bytes = chunks_.size() * kChunk * sizeof(Entry) + table_.capacity() * sizeof(uint64_t) +
                 free_ids_.capacity() * sizeof(TermId);
  for (size_t id = 0; id < next_id_; ++id) {
    const Entry& e = At(static_cast<TermId>(id));
    bytes += e.text.heap_bytes();
    bytes += e.postings.heap_bytes();
  }
  return bytes;
}

}  // namespace morix
