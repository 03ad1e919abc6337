// Byte-pair merging of one pre-split piece under the o200k_base ranks,
// counting the tokens it yields. Merges the lowest-ranked adjacent pair
// first; among equal ranks, the leftmost.
//
//   uint64_t n = BytePairCount(table, bytes, size);
#pragma once

#include <cstddef>
#include <cstdint>

#include "tokenizer/rank_table.h"

namespace morix {

// Tokens of the piece [p, p+n). 0 for n == 0.
uint64_t BytePairCount(const RankTable& ranks, const uint8_t* p, size_t n);

namespace bpe_internal {

// Pieces up to kScanLimit bytes merge by rescanning all pairs, up to
// kTreeLimit through a tournament tree over their pairs (the mid-sized
// pieces CJK text is made of), longer ones rank by rank. The priority queue
// is kept as the fallback of the rank order and as a second strategy for
// the tests.
inline constexpr size_t kScanLimit = 8;
inline constexpr size_t kTreeLimit = 1024;

// The plain merge: rescans every pair and looks each new pair up by its
// bytes. Quadratic; the reference the strategies are held to.
uint64_t CountReference(const RankTable& ranks, const uint8_t* p, size_t n);

// The strategies, exposed so that tests can hold them against each other.
// All merge in the same order: lowest rank first, leftmost among equals.
// They find the rank of a new pair from the ranks of its two tokens
// through a small per-thread cache (MergedRank) before the rank table. The
// tree and the rank order start from whole 2- and 3-byte characters where
// merging those first cannot change the outcome.
uint64_t CountByScan(const RankTable& ranks, const uint8_t* p, size_t n);
uint64_t CountByQueue(const RankTable& ranks, const uint8_t* p, size_t n);
// Keeps the lowest (rank, start) pair at the root of a tournament tree over
// the parts, in small per-thread arrays: no bucket table, nothing on the
// heap per call. Pieces over kTreeLimit bytes go to CountByQueue.
uint64_t CountByTree(const RankTable& ranks, const uint8_t* p, size_t n);
// Takes the ranks in increasing order from buckets, each bucket's pairs left
// to right. Exact as long as no merge creates a pair ranked below the one
// merged, which holds for every text tried; should one ever do so, it
// starts over with CountByQueue.
uint64_t CountByRankOrder(const RankTable& ranks, const uint8_t* p, size_t n);

}  // namespace bpe_internal

}  // namespace morix
