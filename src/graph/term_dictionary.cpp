// Interned terms: an open-addressing table of ids over entries kept in
// fixed chunks, and the small posting lists they hold.
#include "graph/term_dictionary_internal.h"

#include <cassert>
#include <cstring>

#include "common/seed.h"

namespace morix {

// Starts empty (nothing to free), then takes `other` over.
PostingList::PostingList(PostingList&& other) noexcept { *this = std::move(other); }

PostingList& PostingList::operator=(PostingList&& other) noexcept {
  if (this != &other) {
    Free();
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (capacity_ <= kInline) {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
    } else {
      heap_ = other.heap_;
    }
    other.size_ = 0;
    other.capacity_ = kInline;
  }
  return *this;
}

void PostingList::Free() {
  if (capacity_ > kInline) delete[] heap_;
  capacity_ = kInline;
  size_ = 0;
}

void PostingList::Reserve(uint32_t capacity) {
  Posting* fresh = new Posting[capacity];
  std::memcpy(fresh, data(), size_ * sizeof(Posting));
  if (capacity_ > kInline) delete[] heap_;
  heap_ = fresh;
  capacity_ = capacity;
}

void PostingList::PushBack(Posting p) {
  // 2 inline, then doubling to 64, then by half: short lists are common,
  // and each step costs an allocation and a copy.
  if (size_ == capacity_) Reserve(capacity_ < 64 ? 2 * capacity_ : capacity_ + capacity_ / 2);
  data()[size_++] = p;
}

void PostingList::PopBack() {
  --size_;
  // Give memory back once a list has shrunk well below its capacity, so a
  // term that lost most of its documents does not keep their room.
  if (capacity_ > 16 && size_ < capacity_ / 4) {
    if (size_ <= kInline) {
      Posting* old = heap_;
      std::memcpy(inline_, old, size_ * sizeof(Posting));
      delete[] old;
      capacity_ = kInline;
    } else {
      Reserve(capacity_ / 2);
    }
  }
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
  e.hash = hash;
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
  std::vector<uint64_t> fresh(table_.size() * 2, 0);
  const size_t mask = fresh.size() - 1;
  for (uint64_t slot : table_) {
    if (slot == 0) continue;
    size_t i = (slot >> 32) & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = slot;
  }
  table_.swap(fresh);
}

void TermDictionary::EraseFromTable(TermId id) {
  EraseProbedSlot(table_, (static_cast<uint64_t>(At(id).hash) << 32) | (uint64_t{id} + 1));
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
    if (e.postings.capacity() > 2) bytes += e.postings.capacity() * sizeof(Posting);
  }
  return bytes;
}

}  // namespace morix
