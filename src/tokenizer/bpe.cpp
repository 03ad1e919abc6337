// Byte-pair merging: a rescanning merge for short pieces and an
// O(n log n) queue-driven merge for long ones, with the same tie rule.
#include "tokenizer/bpe.h"

#include <algorithm>
#include <functional>
#include <memory>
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

namespace {

// Working memory of CountByRankOrder, kept per thread so that long pieces
// do not pay for fresh pages on every call. Between calls every bucket is
// empty and every bit clear.
struct RankOrderScratch {
  static constexpr uint32_t kRanks = uint32_t{1} << o200k::kSlotRankBits;
  static constexpr size_t kKeepBytes = size_t{1} << 18;  // larger pieces free their arrays

  struct Entry {
    uint32_t pos;
    uint32_t next;  // older entry of the same bucket, or kNone
  };

  std::vector<uint32_t> rank;
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint32_t> head = std::vector<uint32_t>(kRanks, kNone);
  std::vector<Entry> pool;  // sized for every add of one call: n - 1 + 2 per merge
  size_t pool_used = 0;
  std::vector<uint64_t> bits = std::vector<uint64_t>(kRanks / 64, 0);
  std::vector<uint64_t> summary = std::vector<uint64_t>(kRanks / 64 / 64, 0);
  std::vector<uint32_t> current;
  size_t current_size = 0;
  std::vector<uint32_t> pending;

  void Prepare(size_t n) {
    rank.resize(n);
    next.resize(n);
    prev.resize(n);
    current.resize(n);
    if (pool.size() < 3 * n) pool.resize(3 * n);
    pool_used = 0;
  }
  void Add(uint32_t r, uint32_t pos) {
    pool[pool_used] = Entry{pos, head[r]};
    head[r] = static_cast<uint32_t>(pool_used++);
    bits[r >> 6] |= uint64_t{1} << (r & 63);
    summary[r >> 12] |= uint64_t{1} << ((r >> 6) & 63);
  }
  // Moves bucket r into current[0, current_size), newest first. The pair
  // at a position only ever grows, so it has each rank at most once: no
  // bucket holds more than n entries.
  void Take(uint32_t r) {
    current_size = 0;
    for (uint32_t e = head[r]; e != kNone; e = pool[e].next) current[current_size++] = pool[e].pos;
    head[r] = kNone;
    bits[r >> 6] &= ~(uint64_t{1} << (r & 63));
    if (bits[r >> 6] == 0) summary[r >> 12] &= ~(uint64_t{1} << ((r >> 6) & 63));
  }
  // The smallest non-empty rank from `from` on, or kNone.
  uint32_t Lowest(uint32_t from) const {
    for (size_t w = from >> 12; w < summary.size(); ++w) {
      if (summary[w] == 0) continue;
      const size_t word = (w << 6) | static_cast<size_t>(__builtin_ctzll(summary[w]));
      return static_cast<uint32_t>((word << 6) | static_cast<size_t>(__builtin_ctzll(bits[word])));
    }
    return kNone;
  }
  // Back to the state between calls.
  void Reset(size_t n) {
    for (uint32_t r = Lowest(0); r != kNone; r = Lowest(r)) Take(r);
    if (n > kKeepBytes) {
      for (auto* v : {&rank, &next, &prev, &current, &pending}) std::vector<uint32_t>().swap(*v);
      std::vector<Entry>().swap(pool);
    }
  }
};

RankOrderScratch& ThreadScratch() {
  thread_local std::unique_ptr<RankOrderScratch> scratch;
  if (!scratch) scratch = std::make_unique<RankOrderScratch>();
  return *scratch;
}

}  // namespace

uint64_t CountByRankOrder(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  if (n >= kNone) return CountByQueue(ranks, p, n);
  RankOrderScratch& s = ThreadScratch();
  s.Prepare(n);
  // Parts as in CountByQueue, with 32-bit links.
  uint32_t* rank = s.rank.data();
  uint32_t* next = s.next.data();
  uint32_t* prev = s.prev.data();
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;  // wraps for i == 0; never read there
    rank[i] = kNone;
    if (i + 1 < n) {
      rank[i] = ranks.PairRank(p[i], p[i + 1]);
      if (rank[i] != kNone) s.Add(rank[i], i);
    }
  }
  uint64_t count = n;
  bool lower_rank_made = false;
  // Nothing below the rank being merged is ever added, so each search can
  // start at the last rank.
  for (uint32_t r = s.Lowest(0); r != kNone && !lower_rank_made; r = s.Lowest(r)) {
    s.Take(r);
    // Lists come out newest first, which is mostly right to left.
    uint32_t* const cur = s.current.data();
    const size_t cur_size = s.current_size;
    std::reverse(cur, cur + cur_size);
    if (!std::is_sorted(cur, cur + cur_size)) std::sort(cur, cur + cur_size);
    size_t cursor = 0;
    s.pending.clear();  // this rank, left of the cursor; smallest last
    for (;;) {
      uint32_t i;
      if (!s.pending.empty()) {
        i = s.pending.back();
        s.pending.pop_back();
      } else if (cursor < cur_size) {
        i = cur[cursor++];
      } else {
        break;
      }
      if (rank[i] != r) continue;
      const uint32_t j = next[i];
      const uint32_t k = next[j];
      next[i] = k;
      if (k < n) prev[k] = i;
      rank[j] = kNone;
      --count;
      // The new pairs start at i and at prev[i], both at or left of the
      // cursor: one of this rank is the next to merge.
      const uint32_t right = k < n ? SpanRank(ranks, p, i, next[k]) : kNone;
      const uint32_t left = i > 0 ? SpanRank(ranks, p, prev[i], k) : kNone;
      if ((right != kNone && right < r) || (left != kNone && left < r)) {
        lower_rank_made = true;
        break;
      }
      rank[i] = right;
      if (right == r) {
        s.pending.push_back(i);
      } else if (right != kNone) {
        s.Add(right, i);
      }
      if (i > 0) {
        const uint32_t h = prev[i];
        rank[h] = left;
        if (left == r) {
          s.pending.push_back(h);
        } else if (left != kNone) {
          s.Add(left, h);
        }
      }
    }
  }
  s.Reset(n);
  return lower_rank_made ? CountByQueue(ranks, p, n) : count;
}

}  // namespace bpe_internal

uint64_t BytePairCount(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n <= 1) return n;
  if (ranks.Find(p, n) != o200k::kNoRank) return 1;
  if (n <= bpe_internal::kScanLimit) return bpe_internal::CountByScan(ranks, p, n);
  if (n <= bpe_internal::kQueueLimit) return bpe_internal::CountByQueue(ranks, p, n);
  return bpe_internal::CountByRankOrder(ranks, p, n);
}

}  // namespace morix
