// O200kTokenizer: pre-split, then per piece a small per-thread memo (one for
// short pieces, one for sentence-long ones), a whole-piece lookup, and
// merging only when both miss.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "tokenizer/bpe.h"
#include "tokenizer/keyed_hash_internal.h"
#include "tokenizer/o200k_embed_internal.h"

namespace morix {

namespace {

// Counts of recent short pieces, keyed by their exact bytes. Natural text
// repeats some tens of thousands of pieces most of the time; this keeps
// them in front of the large rank table, pieces of up to kTinyMaxPiece
// bytes (most of them) in 8 bytes each, longer ones in 16. Two ways per
// set, the last used first: a rare piece then displaces only the less
// recent of two, not a frequent one.
struct PieceMemo {
  // Bytes of the piece in the low 56 bits, zero above its end, then its
  // length (3 bits; 0: empty) and its count (3 bits).
  static constexpr int kTinySetBits = 14;
  uint64_t tiny[size_t{1} << kTinySetBits][2];
  static constexpr int kSetBits = 13;
  struct Entry {
    uint64_t w0 = 0;  // bytes 0-7 of the piece, zero above its end
    // Bytes 8-14 in the low 56 bits, zero above the piece's end, then its
    // count (4 bits) and its length (top 4 bits; 0: empty).
    uint64_t w1 = 0;
  };
  struct Set {
    Entry way[2];
  };
  Set sets[size_t{1} << kSetBits];
  const void* table = nullptr;  // the rank table the counts come from
};
// A piece of at most 7 bytes has at most 7 tokens, one of at most 15 at
// most 15: the lengths and counts fit in 3 and 4 bits.
constexpr size_t kTinyMaxPiece = 7;
constexpr int kTinyLenShift = 56;
constexpr int kTinyCountShift = 59;
constexpr size_t kMemoMaxPiece = 15;
static_assert(kTinyMaxPiece < 8 && kMemoMaxPiece < 16);
constexpr int kMemoCountShift = 56;
constexpr int kMemoLenShift = 60;
// kPrefixMask[k]: the low k bytes of a word.
constexpr uint64_t kPrefixMask[9] = {0,
                                     0xFF,
                                     0xFFFF,
                                     0xFFFFFF,
                                     0xFFFFFFFF,
                                     0xFFFFFFFFFF,
                                     0xFFFFFFFFFFFF,
                                     0xFFFFFFFFFFFFFF,
                                     0xFFFFFFFFFFFFFFFF};

// Counts of recent pieces of kMemoMaxPiece+1 to kLongMemoMaxPiece bytes:
// the sentence-long pieces of text without spaces (CJK), which merge
// through dozens of steps each and recur within a document. Keyed by a
// 128-bit keyed fingerprint of the bytes, so an entry is 24 bytes whatever
// the piece's length; under the memo's secret random key two pieces share
// a fingerprint with probability about 2^-128. Two ways per set, as above.
// Made on the first such piece, so text without them never pays for its
// pages. Longer pieces are rare and merge in linear time; they go
// straight to the merge.
constexpr size_t kLongMemoMaxPiece = bpe_internal::kTreeLimit;
struct LongPieceMemo {
  static constexpr int kSetBits = 12;
  struct Entry {
    SipDigest128 key;
    uint64_t count = 0;  // 0: empty
  };
  struct Set {
    Entry way[2];
  };
  Set sets[size_t{1} << kSetBits];
  SipKey sip = RandomSipKey();
  const void* table = nullptr;  // the rank table the counts come from
};

// One set of a two-way memo, the last used first: the count of the entry
// `match` accepts, moved to the front; else `merge()`, stored in front as
// `make(count)`, the less recent entry giving way.
template <class Entry, class Match, class CountOf, class Merge, class Make>
[[gnu::always_inline]] inline uint64_t CountThroughSet(Entry* way, const Match& match, const CountOf& count_of,
                                                       const Merge& merge, const Make& make) {
  if (match(way[0])) return count_of(way[0]);
  if (match(way[1])) {
    std::swap(way[0], way[1]);
    return count_of(way[0]);
  }
  const uint64_t count = merge();
  way[1] = way[0];
  way[0] = make(count);
  return count;
}

// This thread's memo of one kind, made afresh when it holds another rank
// table's counts.
template <typename Memo>
Memo& ThreadMemo(const void* table) {
  thread_local std::unique_ptr<Memo> memo;
  if (!memo || memo->table != table) {
    memo = std::make_unique<Memo>();
    memo->table = table;
  }
  return *memo;
}

}  // namespace

Result<std::unique_ptr<O200kTokenizer>> O200kTokenizer::Create() {
  auto ranks = RankTable::FromBlob(o200k::EmbeddedBlob());
  if (!ranks) return ranks.error();
  return std::unique_ptr<O200kTokenizer>(new O200kTokenizer(*ranks));
}

O200kTokenizer::O200kTokenizer(const RankTable& ranks) : ranks_(ranks), splitter_(ranks_) {}

O200kTokenizer::~O200kTokenizer() = default;

uint64_t O200kTokenizer::CountPiece(std::string_view piece) const {
  return BytePairCount(ranks_, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
}

uint64_t O200kTokenizer::Count(std::string_view text) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  const void* table = ranks_.TokenBytes(0).data();
  PieceMemo& memo = ThreadMemo<PieceMemo>(table);
  LongPieceMemo* long_memo = nullptr;
  uint64_t total = 0;
  size_t ends[256];
  for (size_t at = 0; at < size;) {
    const size_t batch = splitter_.PieceEnds(text, at, ends, std::size(ends));
    for (size_t b = 0; b < batch; ++b) {
      const uint8_t* p = bytes + at;
      const size_t n = ends[b] - at;
      at = ends[b];
      auto merge = [&] { return BytePairCount(ranks_, p, n); };
      if (n <= 2) {
        total += n == 2 && ranks_.PairRank(p[0], p[1]) == o200k::kNoRank ? 2 : 1;
        continue;
      }
      if (n > kMemoMaxPiece) {
        if (n > kLongMemoMaxPiece) {
          total += BytePairCount(ranks_, p, n);
          continue;
        }
        if (long_memo == nullptr) long_memo = &ThreadMemo<LongPieceMemo>(table);
        const SipDigest128 key = SipHash13x128(long_memo->sip, {reinterpret_cast<const char*>(p), n});
        LongPieceMemo::Set& set = long_memo->sets[key.hi >> (64 - LongPieceMemo::kSetBits)];
        total += CountThroughSet(
            set.way, [&](const LongPieceMemo::Entry& e) { return e.count != 0 && e.key == key; },
            [](const LongPieceMemo::Entry& e) { return e.count; }, merge,
            [&](uint64_t count) { return LongPieceMemo::Entry{key, count}; });
        continue;
      }
      if (n <= kTinyMaxPiece) {
        const uint64_t w = p + 8 <= bytes + size ? o200k::Load64(p) & kPrefixMask[n] : o200k::LoadPrefix(p, n);
        const uint64_t tagged = w | (uint64_t{n} << kTinyLenShift);
        uint64_t* set = memo.tiny[(tagged * 0x9E3779B97F4A7C15ULL) >> (64 - PieceMemo::kTinySetBits)];
        constexpr uint64_t kKeyBits = (uint64_t{1} << kTinyCountShift) - 1;
        total += CountThroughSet(
            set, [&](uint64_t e) { return (e & kKeyBits) == tagged; }, [](uint64_t e) { return e >> kTinyCountShift; },
            merge, [&](uint64_t count) { return tagged | (count << kTinyCountShift); });
        continue;
      }
      uint64_t w0;
      uint64_t w1;
      if (p + 16 <= bytes + size) {
        // Whole words, masked to the piece: no branches on its length.
        w0 = o200k::Load64(p);
        w1 = o200k::Load64(p + 8) & kPrefixMask[n - 8];
      } else {
        w0 = o200k::Load64(p);
        w1 = n > 8 ? o200k::LoadPrefix(p + 8, n - 8) : 0;
      }
      const uint64_t mix = (w0 * 0x9E3779B97F4A7C15ULL) ^ (w1 * 0xC2B2AE3D27D4EB4FULL) ^ (n * 0x165667B19E3779F9ULL);
      PieceMemo::Set& set = memo.sets[mix >> (64 - PieceMemo::kSetBits)];
      const uint64_t tagged = w1 | (uint64_t{n} << kMemoLenShift);
      constexpr uint64_t kKeyBits = ~(uint64_t{0xF} << kMemoCountShift);
      total += CountThroughSet(
          set.way, [&](const PieceMemo::Entry& e) { return e.w0 == w0 && (e.w1 & kKeyBits) == tagged; },
          [](const PieceMemo::Entry& e) { return (e.w1 >> kMemoCountShift) & 0xF; }, merge,
          [&](uint64_t count) { return PieceMemo::Entry{w0, tagged | (count << kMemoCountShift)}; });
    }
  }
  return total;
}

}  // namespace morix
