// Interned terms: an open-addressing table of ids over a dense entry array.
#include "graph/term_dictionary.h"

#include <cassert>
#include <cstring>
#include <random>

namespace morix {

PostingList::PostingList(PostingList&& other) noexcept : size_(other.size_), capacity_(other.capacity_) {
  if (capacity_ <= kInline) {
    std::memcpy(inline_, other.inline_, sizeof(inline_));
  } else {
    heap_ = other.heap_;
  }
  other.size_ = 0;
  other.capacity_ = kInline;
}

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
  if (size_ == capacity_) Reserve(capacity_ < 8 ? 8 : capacity_ + capacity_ / 2);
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

namespace {

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return h;
}

}  // namespace

TermDictionary::TermDictionary() : table_(64, 0) {
  // A per-process seed keeps crafted inputs from piling onto one chain.
  std::random_device rd;
  seed_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

uint32_t TermDictionary::Hash(std::string_view text) const {
  uint64_t h = seed_ ^ (text.size() * 0x9E3779B97F4A7C15ULL);
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ w) * 0x94d049bb133111ebULL;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  if (n > 0) std::memcpy(&w, p, n);
  h = Mix(h ^ w);
  h = Mix(h * 0x9E3779B97F4A7C15ULL);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

TermId TermDictionary::Find(std::string_view text) const {
  const uint32_t h = Hash(text);
  const size_t mask = table_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t slot = table_[i];
    if (slot == 0) return kNoTerm;
    const Entry& e = entries_[slot - 1];
    if (e.hash == h && e.text == text) return slot - 1;
  }
}

TermId TermDictionary::FindOrAdd(std::string_view text) {
  const uint32_t h = Hash(text);
  size_t mask = table_.size() - 1;
  size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    uint32_t slot = table_[i];
    if (slot == 0) break;
    const Entry& e = entries_[slot - 1];
    if (e.hash == h && e.text == text) return slot - 1;
  }
  if ((live_ + 1) * 2 > table_.size()) {
    Grow();
    mask = table_.size() - 1;
    for (i = h & mask; table_[i] != 0; i = (i + 1) & mask) {
    }
  }
  TermId id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<TermId>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[id];
  e.text.assign(text);
  e.hash = h;
  e.refs = 0;
  e.mark = 0;
  table_[i] = id + 1;
  ++live_;
  return id;
}

void TermDictionary::Grow() {
  std::vector<uint32_t> fresh(table_.size() * 2, 0);
  const size_t mask = fresh.size() - 1;
  for (uint32_t slot : table_) {
    if (slot == 0) continue;
    size_t i = entries_[slot - 1].hash & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = slot;
  }
  table_.swap(fresh);
}

void TermDictionary::EraseFromTable(TermId id) {
  const size_t mask = table_.size() - 1;
  size_t i = entries_[id].hash & mask;
  while (table_[i] != id + 1) i = (i + 1) & mask;
  // Backward-shift deletion keeps every probe chain unbroken.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    size_t home = entries_[table_[j] - 1].hash & mask;
    // Move j into the hole unless its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
}

void TermDictionary::Release(TermId id) {
  Entry& e = entries_[id];
  assert(e.refs > 0);
  if (--e.refs != 0) return;
  assert(e.postings.empty());
  EraseFromTable(id);
  std::string().swap(e.text);
  e.postings = PostingList();
  free_ids_.push_back(id);
  --live_;
}

void TermDictionary::ClearPostings() {
  for (Entry& e : entries_) e.postings = PostingList();
}

size_t TermDictionary::MemoryBytes() const {
  size_t bytes = entries_.capacity() * sizeof(Entry) + table_.capacity() * sizeof(uint32_t) +
                 free_ids_.capacity() * sizeof(TermId);
  for (const Entry& e : entries_) {
    if (e.text.capacity() > 15) bytes += e.text.capacity() + 1;
    if (e.postings.capacity() > 2) bytes += e.postings.capacity() * sizeof(Posting);
  }
  return bytes;
}

}  // namespace morix
