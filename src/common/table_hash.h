// The seeded hash of the hash tables whose keys outside input chooses (the
// term dictionary, the graph's id maps, the node builder's per-document
// table, and through TextHash the standard containers keyed by ids and
// texts). Each table takes a seed from RandomSeed(), so which keys share a
// probe chain cannot be planned from outside. Not a keyed hash for a
// secret: where a collision must not be findable even by trying, the
// token-count memo uses SipHash.
//
//   uint64_t seed = RandomSeed();
//   size_t slot = TableHash(text, seed) & mask;
//   size_t other = HashKey(number, seed) & mask;
//   std::unordered_set<std::string_view, TextHash> seen;
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/seed.h"

namespace morix {

namespace table_hash_internal {
inline uint64_t Mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return h;
}
}  // namespace table_hash_internal

// A 64-bit key under a seed: every bit of both reaches every bit of the result.
inline uint64_t HashKey(uint64_t key, uint64_t seed) {
  return table_hash_internal::Mix((key ^ seed) * 0x9E3779B97F4A7C15ULL);
}

// Bytes under a seed: eight at a time, the tail read as overlapping words.
inline uint64_t TableHash(std::string_view bytes, uint64_t seed) {
  using table_hash_internal::Mix;
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = Mix(h ^ w) * 0x94d049bb133111ebULL;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = (uint64_t{hi} << 32) | lo;
  } else if (n > 0) {
    w = (uint64_t{static_cast<unsigned char>(p[0])} << 16) | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  h = Mix(h ^ w);
  return Mix(h * 0x9E3779B97F4A7C15ULL);
}

// One seed for the whole process, drawn on first use.
inline uint64_t ProcessSeed() {
  static const uint64_t seed = RandomSeed();
  return seed;
}

// TableHash under the process seed, for standard containers keyed by text
// (std::string keys convert to the view).
struct TextHash {
  size_t operator()(std::string_view text) const { return static_cast<size_t>(TableHash(text, ProcessSeed())); }
};

// Removes `want` from an open-addressed table of 64-bit slots (0 is empty,
// the high 32 bits the hash, homed at hash & (size - 1), size a power of two,
// linear probing). `want` must be present. Backward-shift deletion keeps every
// probe chain unbroken without tombstones.
inline void EraseProbedSlot(std::vector<uint64_t>& table, uint64_t want) {
  const size_t mask = table.size() - 1;
  size_t i = (want >> 32) & mask;
  while (table[i] != want) i = (i + 1) & mask;
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; table[j] != 0; j = (j + 1) & mask) {
    const size_t home = (table[j] >> 32) & mask;
    // j stays unless its home lies cyclically outside (hole, j].
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      table[hole] = table[j];
      hole = j;
    }
  }
  table[hole] = 0;
}

// Moves every slot of such a table into a fresh one of `size` slots (a power
// of two).
inline void RehashProbedTable(std::vector<uint64_t>& table, size_t size) {
  std::vector<uint64_t> fresh(size, 0);
  const size_t mask = size - 1;
  for (uint64_t slot : table) {
    if (slot == 0) continue;
    size_t i = (slot >> 32) & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = slot;
  }
  table.swap(fresh);
}

}  // namespace morix
