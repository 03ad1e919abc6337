// Byte-pair merging: a rescanning merge for short pieces and an
// O(n log n) queue-driven merge for long ones, with the same tie rule.
#include "prompt/bpe.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace morix {

namespace bpe_internal {

namespace {

constexpr uint32_t kNone = o200k::kNoRank;

inline uint32_t SpanRank(const RankTable& ranks, const uint8_t* p, size_t from, size_t to) {
  return ranks.Find(p + from, to - from);
}

}  // namespace

uint64_t CountByScan(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  struct Part {
    size_t start;
    uint32_t rank;  // of the pair this part starts
  };
  std::vector<Part> heap_parts;
  Part stack_parts[kScanLimit + 1];
  Part* parts = stack_parts;
  if (n > kScanLimit) {
    heap_parts.resize(n + 1);
    parts = heap_parts.data();
  }
  // parts[m-1] is the end sentinel; parts[m-2] starts no pair.
  size_t m = n + 1;
  for (size_t i = 0; i + 1 < n; ++i) parts[i] = {i, ranks.PairRank(p[i], p[i + 1])};
  parts[n - 1] = {n - 1, kNone};
  parts[n] = {n, kNone};
  auto rank_at = [&](size_t i) {
    // The pair starting at part i once parts i+1 and i+2 are one.
    return i + 3 < m ? SpanRank(ranks, p, parts[i].start, parts[i + 3].start) : kNone;
  };
  for (;;) {
    uint32_t best = kNone;
    size_t at = 0;
    for (size_t i = 0; i + 1 < m; ++i) {
      if (parts[i].rank < best) {
        best = parts[i].rank;
        at = i;
      }
    }
    if (best == kNone) break;
    parts[at].rank = rank_at(at);
    if (at > 0) parts[at - 1].rank = rank_at(at - 1);
    std::copy(parts + at + 2, parts + m, parts + at + 1);
    --m;
  }
  return m - 1;
}

uint64_t CountByQueue(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  // Part i covers [i, next[i]); a part that has been merged away has rank
  // kNone, so queue entries naming it are recognised as stale.
  std::vector<uint32_t> rank(n, kNone);
  std::vector<size_t> next(n);
  std::vector<size_t> prev(n);
  std::vector<uint64_t> queue;
  queue.reserve(n);
  constexpr int kPosBits = 40;
  constexpr uint64_t kPosMask = (uint64_t{1} << kPosBits) - 1;
  for (size_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;  // wraps for i == 0; never read there
    if (i + 1 < n) {
      rank[i] = ranks.PairRank(p[i], p[i + 1]);
      if (rank[i] != kNone) queue.push_back((uint64_t{rank[i]} << kPosBits) | i);
    }
  }
  // (rank, position) keys: the smallest is the lowest rank, leftmost first.
  std::make_heap(queue.begin(), queue.end(), std::greater<>());
  uint64_t count = n;
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), std::greater<>());
    const uint64_t key = queue.back();
    queue.pop_back();
    const size_t i = key & kPosMask;
    if (rank[i] != key >> kPosBits) continue;
    const size_t j = next[i];
    const size_t k = next[j];
    next[i] = k;
    if (k < n) prev[k] = i;
    rank[j] = kNone;
    --count;
    rank[i] = k < n ? SpanRank(ranks, p, i, next[k]) : kNone;
    if (rank[i] != kNone) {
      queue.push_back((uint64_t{rank[i]} << kPosBits) | i);
      std::push_heap(queue.begin(), queue.end(), std::greater<>());
    }
    if (i > 0) {
      const size_t h = prev[i];
      rank[h] = SpanRank(ranks, p, h, k);
      if (rank[h] != kNone) {
        queue.push_back((uint64_t{rank[h]} << kPosBits) | h);
        std::push_heap(queue.begin(), queue.end(), std::greater<>());
      }
    }
  }
  return count;
}

}  // namespace bpe_internal

uint64_t BytePairCount(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n <= 1) return n;
  if (ranks.Find(p, n) != o200k::kNoRank) return 1;
  if (n <= bpe_internal::kScanLimit) return bpe_internal::CountByScan(ranks, p, n);
  return bpe_internal::CountByQueue(ranks, p, n);
}

}  // namespace morix
