// Byte-pair merging: a rescanning merge for short pieces and a rank-by-rank
// merge for long ones, with the same tie rule, and a priority-queue merge
// behind the latter.
#include "tokenizer/bpe.h"

#include <sys/mman.h>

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

// The rank of the token made of two tokens, by their ranks: most pairs
// merging meets recur, and a direct-mapped table of recent ones answers
// them without hashing bytes into the large rank table. Each entry holds
// the pair's key and its rank (or none); a key is unique to its pair, so a
// stored rank is exactly what the table lookup of the pair's bytes gives.
struct MergeCache {
  static constexpr int kIndexBits = 14;
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static constexpr int kRankBits = o200k::kSlotRankBits;
  static constexpr uint64_t kRankMask = (uint64_t{1} << (kRankBits + 1)) - 1;  // one more bit: none
  uint64_t entries[size_t{1} << kIndexBits];
  const void* table = nullptr;  // the rank table the entries come from

  MergeCache() { std::fill(std::begin(entries), std::end(entries), kEmpty); }
};

MergeCache& ThreadMergeCache(const RankTable& ranks) {
  thread_local std::unique_ptr<MergeCache> cache;
  const void* id = ranks.TokenBytes(0).data();
  if (!cache || cache->table != id) {
    cache = std::make_unique<MergeCache>();
    cache->table = id;
  }
  return *cache;
}

// The rank of [p+from, p+to), whose bytes are the token `left` followed by
// the token `right`.
inline uint32_t MergedRank(const RankTable& ranks, MergeCache& cache, uint32_t left, uint32_t right,
                           const uint8_t* p, size_t from, size_t to) {
  if (to - from == 2) return ranks.PairRank(p[from], p[from + 1]);
  const uint64_t key = (uint64_t{left} << MergeCache::kRankBits) | right;
  const size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - MergeCache::kIndexBits));
  const uint64_t e = cache.entries[slot];
  if ((e >> (MergeCache::kRankBits + 1)) == key) {  // never for kEmpty: keys are 36 bits
    const auto r = static_cast<uint32_t>(e & MergeCache::kRankMask);
    return r == MergeCache::kRankMask ? kNone : r;
  }
  const uint32_t r = SpanRank(ranks, p, from, to);
  cache.entries[slot] = (key << (MergeCache::kRankBits + 1)) | (r == kNone ? MergeCache::kRankMask : r);
  return r;
}

// The token that the w bytes at p[i..i+w) (w = 2 or 3, inside a piece of
// n bytes) merge into on their own, when merging them first is sure to give
// the same outcome as merging the piece byte by byte; kNone otherwise.
//
// Let m be the highest rank among the group's own merges. While the group
// is unfinished, one of its pairs ranks at most m; a merge across one of
// its edges makes a token holding the two bytes at that edge, so when every
// such token ranks above m, no such merge can come first, and none of the
// group's merges changes a pair outside it. The other merges meanwhile see
// the same pairs, but for the group's own, which they either precede or
// follow, as before. So the group ends as one token before anything crosses
// its edges, whatever the order of the rest, and merging it at the start
// changes nothing. This holds for any bytes: UTF-8 only says which groups
// are worth trying.
inline uint32_t GroupRank(const RankTable& ranks, MergeCache& cache, const uint8_t* p, size_t i, size_t w,
                          size_t n) {
  uint32_t whole;
  uint32_t highest;
  if (w == 2) {
    whole = ranks.PairRank(p[i], p[i + 1]);
    highest = whole;
  } else {
    const uint32_t ab = ranks.PairRank(p[i], p[i + 1]);
    const uint32_t bc = ranks.PairRank(p[i + 1], p[i + 2]);
    if (ab == kNone && bc == kNone) return kNone;
    // The lower pair merges first (the left one on a tie, which ranks
    // never make: they are distinct), then the rest of the three bytes.
    whole = ab <= bc ? MergedRank(ranks, cache, ab, ranks.ByteRank(p[i + 2]), p, i, i + 3)
                     : MergedRank(ranks, cache, ranks.ByteRank(p[i]), bc, p, i, i + 3);
    highest = std::max(std::min(ab, bc), whole);
  }
  if (whole == kNone) return kNone;
  if (i > 0 && ranks.InnerPairRank(p[i - 1], p[i]) <= highest) return kNone;
  if (i + w < n && ranks.InnerPairRank(p[i + w - 1], p[i + w]) <= highest) return kNone;
  return whole;
}

// Whether any byte of the piece could start a group: pieces without one
// (ASCII) take the plain start, one part per byte.
inline bool HasGroupLead(const uint8_t* p, size_t n) {
  uint32_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= static_cast<uint8_t>(p[i] - 0xC2) <= 0xEF - 0xC2 ? 1u : 0u;
  return any != 0;
}

// Parts to start merging from, as linked lists over byte positions: single
// bytes, and 2- and 3-byte characters already merged where GroupRank finds
// that safe. Sets token, next and prev at the start of each part (prev from
// the second part on); returns the number of parts.
template <class Link>
uint64_t StartParts(const RankTable& ranks, MergeCache& cache, const uint8_t* p, size_t n, uint32_t* token,
                    Link* next, Link* prev) {
  uint64_t count = n;
  size_t last = 0;  // the part before i
  for (size_t i = 0; i < n;) {
    size_t w = 1;
    uint32_t t = ranks.ByteRank(p[i]);
    if (p[i] >= 0xC2 && p[i] <= 0xEF) {
      const size_t cw = p[i] >= 0xE0 ? 3 : 2;
      if (i + cw <= n) {
        const uint32_t g = GroupRank(ranks, cache, p, i, cw, n);
        if (g != kNone) {
          w = cw;
          t = g;
          count -= cw - 1;
        }
      }
    }
    token[i] = t;
    next[i] = static_cast<Link>(i + w);
    if (i > 0) prev[i] = static_cast<Link>(last);
    last = i;
    i += w;
  }
  return count;
}

// The rank of the pair that the part at i starts, or kNone; a pair of two
// single bytes is the common case.
template <class Link>
inline uint32_t StartRank(const RankTable& ranks, MergeCache& cache, const uint8_t* p, size_t n,
                          const uint32_t* token, const Link* next, size_t i) {
  const size_t j = next[i];
  if (j >= n) return kNone;
  if (j == i + 1 && next[j] == j + 1) return ranks.PairRank(p[i], p[j]);
  return MergedRank(ranks, cache, token[i], token[j], p, i, next[j]);
}

}  // namespace

uint64_t CountReference(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  // starts[k]: where part k begins; starts[m] == n.
  std::vector<size_t> starts(n + 1);
  for (size_t i = 0; i <= n; ++i) starts[i] = i;
  size_t m = n;
  for (;;) {
    uint32_t best = kNone;
    size_t at = 0;
    for (size_t k = 0; k + 1 < m; ++k) {
      const uint32_t r = SpanRank(ranks, p, starts[k], starts[k + 2]);
      if (r < best) {
        best = r;
        at = k;
      }
    }
    if (best == kNone) break;
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    --m;
  }
  return m;
}

uint64_t CountByScan(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  MergeCache& cache = ThreadMergeCache(ranks);
  struct Part {
    uint32_t start;
    uint32_t token;  // rank of the part's own bytes
    uint32_t rank;   // of the pair this part starts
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
  for (size_t i = 0; i + 1 < n; ++i) {
    parts[i] = {static_cast<uint32_t>(i), ranks.ByteRank(p[i]), ranks.PairRank(p[i], p[i + 1])};
  }
  parts[n - 1] = {static_cast<uint32_t>(n - 1), ranks.ByteRank(p[n - 1]), kNone};
  parts[n] = {static_cast<uint32_t>(n), kNone, kNone};
  // The pair starting at part i, parts i and i+1 being whole.
  auto rank_at = [&](size_t i) {
    return i + 2 < m ? MergedRank(ranks, cache, parts[i].token, parts[i + 1].token, p, parts[i].start,
                                  parts[i + 2].start)
                     : kNone;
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
    parts[at].token = best;
    std::copy(parts + at + 2, parts + m, parts + at + 1);
    --m;
    parts[at].rank = rank_at(at);
    if (at > 0) parts[at - 1].rank = rank_at(at - 1);
  }
  return m - 1;
}

uint64_t CountByQueue(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  MergeCache& cache = ThreadMergeCache(ranks);
  // Part i covers [i, next[i]) and is the token token[i]; a part that has
  // been merged away has rank kNone, so queue entries naming it are
  // recognised as stale.
  std::vector<uint32_t> rank(n, kNone);
  std::vector<uint32_t> token(n);
  std::vector<size_t> next(n);
  std::vector<size_t> prev(n);
  std::vector<uint64_t> queue;
  queue.reserve(n);
  constexpr int kPosBits = 40;
  constexpr uint64_t kPosMask = (uint64_t{1} << kPosBits) - 1;
  for (size_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;  // wraps for i == 0; never read there
    token[i] = ranks.ByteRank(p[i]);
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
    token[i] = rank[i];
    rank[j] = kNone;
    --count;
    rank[i] = k < n ? MergedRank(ranks, cache, token[i], token[k], p, i, next[k]) : kNone;
    if (rank[i] != kNone) {
      queue.push_back((uint64_t{rank[i]} << kPosBits) | i);
      std::push_heap(queue.begin(), queue.end(), std::greater<>());
    }
    if (i > 0) {
      const size_t h = prev[i];
      rank[h] = MergedRank(ranks, cache, token[h], token[i], p, h, k);
      if (rank[h] != kNone) {
        queue.push_back((uint64_t{rank[h]} << kPosBits) | h);
        std::push_heap(queue.begin(), queue.end(), std::greater<>());
      }
    }
  }
  return count;
}

namespace {

// Working memory of CountByTree, kept per thread: the arrays of the largest
// piece it takes, so a call touches only what its piece needs and nothing
// is cleared.
struct TreeScratch {
  static constexpr size_t kLeaves = kTreeLimit;
  uint32_t tree[2 * kLeaves];  // tree[1] is the root; leaf i is tree[leaves + i]
  uint32_t token[kTreeLimit];
  uint16_t next[kTreeLimit];
  uint16_t prev[kTreeLimit];
};
static_assert(kTreeLimit <= (size_t{1} << 16) && (kTreeLimit & (kTreeLimit - 1)) == 0,
              "links are 16 bits, and a piece's leaves never outnumber kLeaves");

// One T per thread, made on first use. Default-initialised: a scratch
// array is written before it is read.
template <class T>
T& PerThread() {
  thread_local std::unique_ptr<T> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<T>();
  return *scratch;
}

}  // namespace

uint64_t CountByTree(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  if (n > kTreeLimit) return CountByQueue(ranks, p, n);
  MergeCache& cache = ThreadMergeCache(ranks);
  TreeScratch& s = PerThread<TreeScratch>();
  // A key is the rank of the pair a part starts, above the part's start:
  // the smallest key is the lowest rank, leftmost among equals. kEmpty
  // marks a part that starts no pair (or has been merged away).
  constexpr int kPosBits = 12;
  constexpr uint32_t kEmpty = ~uint32_t{0};
  static_assert(kTreeLimit <= (size_t{1} << kPosBits) && o200k::kSlotRankBits + kPosBits < 32,
                "starts fit below the rank, and a key never reaches kEmpty");
  auto key = [](uint32_t rank, size_t pos) {
    return rank == kNone ? kEmpty : (rank << kPosBits) | static_cast<uint32_t>(pos);
  };
  size_t leaves = 1;
  while (leaves < n) leaves <<= 1;
  uint32_t* const tree = s.tree;
  uint32_t* const token = s.token;
  uint16_t* const next = s.next;
  uint16_t* const prev = s.prev;
  uint64_t count = n;
  if (HasGroupLead(p, n)) {
    count = StartParts(ranks, cache, p, n, token, next, prev);
    for (size_t i = 0; i < n; i = next[i]) {
      for (size_t k = i + 1; k < next[i]; ++k) tree[leaves + k] = kEmpty;
      tree[leaves + i] = key(StartRank(ranks, cache, p, n, token, next, i), i);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      next[i] = static_cast<uint16_t>(i + 1);
      prev[i] = static_cast<uint16_t>(i - 1);  // wraps for i == 0; never read there
      token[i] = ranks.ByteRank(p[i]);
      tree[leaves + i] = i + 1 < n ? key(ranks.PairRank(p[i], p[i + 1]), i) : kEmpty;
    }
  }
  std::fill(tree + leaves + n, tree + 2 * leaves, kEmpty);
  for (size_t k = leaves - 1; k > 0; --k) tree[k] = std::min(tree[2 * k], tree[2 * k + 1]);
  // Node k holds its new value: carries it up, reading only siblings, and
  // stops where a node's minimum stays what it was.
  auto raise = [&](size_t k) {
    for (uint32_t v = tree[k]; k > 1; k >>= 1) {
      v = std::min(v, tree[k ^ 1]);
      if (tree[k >> 1] == v) break;
      tree[k >> 1] = v;
    }
  };
  while (tree[1] != kEmpty) {
    const uint32_t top = tree[1];
    const size_t i = top & ((uint32_t{1} << kPosBits) - 1);
    const uint32_t r = top >> kPosBits;
    const size_t j = next[i];
    const size_t k = j < n ? next[j] : n;
    next[i] = static_cast<uint16_t>(k);
    if (k < n) prev[k] = static_cast<uint16_t>(i);
    token[i] = r;
    --count;
    // i and j sit close together: their paths to the root are walked side
    // by side up to where they join, then as one.
    size_t a = leaves + i;
    size_t b = leaves + j;
    tree[a] = k < n ? key(MergedRank(ranks, cache, r, token[k], p, i, next[k]), i) : kEmpty;
    tree[b] = kEmpty;
    while ((a >> 1) != (b >> 1)) {
      tree[a >> 1] = std::min(tree[a], tree[a ^ 1]);
      tree[b >> 1] = std::min(tree[b], tree[b ^ 1]);
      a >>= 1;
      b >>= 1;
    }
    tree[a >> 1] = std::min(tree[a], tree[b]);
    raise(a >> 1);
    if (i > 0) {
      const size_t h = prev[i];
      tree[leaves + h] = key(MergedRank(ranks, cache, token[h], r, p, h, k), h);
      raise(leaves + h);
    }
  }
  return count;
}

namespace {

// Memory for one long piece's arrays: anonymous pages asked to be backed by
// huge pages, so that the scattered reads of a merge over tens of megabytes
// do not miss the TLB on nearly every access. Nothing is cleared: every
// element is written before it is read.
class HugeRegion {
 public:
  HugeRegion() = default;
  HugeRegion(const HugeRegion&) = delete;
  HugeRegion& operator=(const HugeRegion&) = delete;
  ~HugeRegion() { Free(); }

  // At least `bytes` bytes; nullptr when the system has none to give.
  void* Get(size_t bytes) {
    if (bytes <= bytes_) return base_;
    Free();
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t want = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, want, MADV_HUGEPAGE);  // advice only: without it the pages are small
    base_ = p;
    bytes_ = want;
    return base_;
  }
  void Free() {
    if (base_ != nullptr) munmap(base_, bytes_);
    base_ = nullptr;
    bytes_ = 0;
  }

 private:
  void* base_ = nullptr;
  size_t bytes_ = 0;
};

// Working memory of CountByRankOrder, kept per thread so that pieces do not
// pay for fresh pages on every call. Between calls every bucket is empty
// and every bit clear.
struct RankOrderScratch {
  static constexpr uint32_t kRanks = uint32_t{1} << o200k::kSlotRankBits;
  static constexpr size_t kKeepBytes = size_t{1} << 15;  // larger pieces free their arrays

  struct Entry {
    uint32_t pos;
    uint32_t next;  // older entry of the same bucket, or kNone
  };
  // Per byte of the piece: five 32-bit arrays and three pool entries (n - 1
  // adds, and at most two per merge).
  static constexpr size_t kBytesPerByte = 5 * sizeof(uint32_t) + 3 * sizeof(Entry);

  uint32_t* rank = nullptr;
  uint32_t* token = nullptr;
  uint32_t* next = nullptr;
  uint32_t* prev = nullptr;
  uint32_t* current = nullptr;
  Entry* pool = nullptr;
  size_t pool_used = 0;
  std::vector<uint32_t> head = std::vector<uint32_t>(kRanks, kNone);
  std::vector<uint64_t> bits = std::vector<uint64_t>(kRanks / 64, 0);
  std::vector<uint64_t> summary = std::vector<uint64_t>(kRanks / 64 / 64, 0);
  size_t current_size = 0;
  std::vector<uint32_t> pending;
  size_t filled = 0;  // non-empty buckets
  // The arrays of pieces up to kKeepBytes, kept; those of longer ones.
  std::unique_ptr<uint8_t[]> small;
  size_t small_n = 0;
  HugeRegion large;
  std::unique_ptr<uint8_t[]> large_fallback;  // when no region can be had

  void Carve(uint8_t* at, size_t n) {
    pool = reinterpret_cast<Entry*>(at);
    auto* words = reinterpret_cast<uint32_t*>(at + 3 * n * sizeof(Entry));
    rank = words;
    token = words + n;
    next = words + 2 * n;
    prev = words + 3 * n;
    current = words + 4 * n;
  }
  void Prepare(size_t n) {
    if (n <= kKeepBytes) {
      if (small_n < n) {
        // Grown to the largest piece so far, at once to the bound once
        // past a quarter of it, so that growth stops early.
        small_n = n > kKeepBytes / 4 ? kKeepBytes : std::max(n, 2 * small_n);
        small = std::make_unique_for_overwrite<uint8_t[]>(small_n * kBytesPerByte);
      }
      Carve(small.get(), n);
    } else if (void* p = large.Get(n * kBytesPerByte)) {
      Carve(static_cast<uint8_t*>(p), n);
    } else {
      large_fallback = std::make_unique_for_overwrite<uint8_t[]>(n * kBytesPerByte);
      Carve(large_fallback.get(), n);
    }
    pool_used = 0;
  }
  void Add(uint32_t r, uint32_t pos) {
    if (head[r] == kNone) ++filled;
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
    --filled;
    bits[r >> 6] &= ~(uint64_t{1} << (r & 63));
    if (bits[r >> 6] == 0) summary[r >> 12] &= ~(uint64_t{1} << ((r >> 6) & 63));
  }
  // The smallest non-empty rank from `from` on, or kNone.
  uint32_t Lowest(uint32_t from) const {
    if (filled == 0) return kNone;  // spares a walk over the summary at the end of every piece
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
      large.Free();
      large_fallback.reset();
      std::vector<uint32_t>().swap(pending);
    }
  }
};

}  // namespace

uint64_t CountByRankOrder(const RankTable& ranks, const uint8_t* p, size_t n) {
  if (n < 2) return n;
  if (n >= kNone) return CountByQueue(ranks, p, n);
  RankOrderScratch& s = PerThread<RankOrderScratch>();
  MergeCache& cache = ThreadMergeCache(ranks);
  s.Prepare(n);
  // Parts as in CountByTree, with 32-bit links.
  uint32_t* rank = s.rank;
  uint32_t* token = s.token;
  uint32_t* next = s.next;
  uint32_t* prev = s.prev;
  uint64_t count = n;
  if (HasGroupLead(p, n)) {
    count = StartParts(ranks, cache, p, n, token, next, prev);
    for (uint32_t i = 0; i < n; i = next[i]) {
      for (uint32_t k = i + 1; k < next[i]; ++k) rank[k] = kNone;
      rank[i] = StartRank(ranks, cache, p, n, token, next, i);
      if (rank[i] != kNone) s.Add(rank[i], i);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      next[i] = i + 1;
      prev[i] = i - 1;  // wraps for i == 0; never read there
      token[i] = ranks.ByteRank(p[i]);
      rank[i] = kNone;
      if (i + 1 < n) {
        rank[i] = ranks.PairRank(p[i], p[i + 1]);
        if (rank[i] != kNone) s.Add(rank[i], i);
      }
    }
  }
  bool lower_rank_made = false;
  // Nothing below the rank being merged is ever added, so each search can
  // start at the last rank.
  for (uint32_t r = s.Lowest(0); r != kNone && !lower_rank_made; r = s.Lowest(r)) {
    s.Take(r);
    // Lists come out newest first, which is mostly right to left.
    uint32_t* const cur = s.current;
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
      token[i] = r;
      rank[j] = kNone;
      --count;
      // The new pairs start at i and at prev[i], both at or left of the
      // cursor: one of this rank is the next to merge.
      const uint32_t right = k < n ? MergedRank(ranks, cache, r, token[k], p, i, next[k]) : kNone;
      const uint32_t left = i > 0 ? MergedRank(ranks, cache, token[prev[i]], r, p, prev[i], k) : kNone;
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
  if (n <= bpe_internal::kTreeLimit) return bpe_internal::CountByTree(ranks, p, n);
  return bpe_internal::CountByRankOrder(ranks, p, n);
}

}  // namespace morix
