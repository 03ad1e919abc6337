// Byte-pair merging of one pre-split piece under the o200k_base ranks,
// counting the tokens it yields. Merges the lowest-ranked adjacent pair
// first; among equal ranks, the leftmost.
//
//   uint64_t n = BytePairCount(table, bytes, size);
#pragma once

#include <cstddef>
#include <cstdint>

#include "prompt/rank_table.h"

namespace morix {

// Tokens of the piece [p, p+n). 0 for n == 0.
uint64_t BytePairCount(const RankTable& ranks, const uint8_t* p, size_t n);

namespace bpe_internal {

// Pieces up to this many bytes merge by rescanning all pairs, longer ones
// through a priority queue.
inline constexpr size_t kScanLimit = 64;

// The two strategies, exposed so that tests can hold them against each other.
uint64_t CountByScan(const RankTable& ranks, const uint8_t* p, size_t n);
uint64_t CountByQueue(const RankTable& ranks, const uint8_t* p, size_t n);

}  // namespace bpe_internal

}  // namespace morix
