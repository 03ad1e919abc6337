// RankTable: header checks of the embedded blob and the hashed lookup.
#include "tokenizer/rank_table.h"

#include "common/simd.h"
#include "tokenizer/o200k_embed_internal.h"

namespace morix {

namespace {

bool SectionFits(const o200k::BlobHeader& h, uint64_t at, uint64_t bytes, size_t align) {
  return at % align == 0 && at <= h.total_bytes && bytes <= h.total_bytes - at;
}

// Overlapping word loads instead of a memcmp call: most keys are short.
inline bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 8) {
    if (n <= 16) return o200k::Load64(a) == o200k::Load64(b) && o200k::Load64(a + n - 8) == o200k::Load64(b + n - 8);
    return std::memcmp(a, b, n) == 0;
  }
  if (n >= 4) return o200k::Load32(a) == o200k::Load32(b) && o200k::Load32(a + n - 4) == o200k::Load32(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<RankTable> RankTable::FromBlob(std::span<const uint8_t> blob) {
  o200k::BlobHeader h;
  if (blob.size() < sizeof(h) || reinterpret_cast<uintptr_t>(blob.data()) % 64 != 0) return WorkerError::kTokenizer;
  std::memcpy(&h, blob.data(), sizeof(h));
  if (h.magic != o200k::kBlobMagic || h.version != o200k::kBlobVersion || h.total_bytes > blob.size()) {
    return WorkerError::kTokenizer;
  }
  if (h.token_count < 256 || h.token_count > o200k::kSlotRankMask || h.max_token_bytes == 0 ||
      h.max_token_bytes > o200k::kMaxTokenLen || h.slot_bits < 9 || h.slot_bits > 30 ||
      (uint64_t{1} << h.slot_bits) <= h.token_count || h.class_block_count == 0 ||
      h.class_block_count > 0x10000) {
    return WorkerError::kTokenizer;
  }
  const uint64_t slot_count = uint64_t{1} << h.slot_bits;
  if (!SectionFits(h, h.offsets_at, (uint64_t{h.token_count} + 1) * 4, 4) ||
      !SectionFits(h, h.control_at, slot_count, 1) ||
      !SectionFits(h, h.slots_at, slot_count * sizeof(o200k::TokenSlot), 16) || !SectionFits(h, h.pairs_at, 65536 * 4, 4) ||
      !SectionFits(h, h.inner_pairs_at, 65536 * 4, 4) ||
      !SectionFits(h, h.stage1_at, uint64_t{o200k::kClassBlocks} * 2, 2) ||
      !SectionFits(h, h.stage2_at, uint64_t{h.class_block_count} << o200k::kClassBlockBits, 1)) {
    return WorkerError::kTokenizer;
  }
  RankTable t;
  t.token_count_ = h.token_count;
  t.max_token_bytes_ = h.max_token_bytes;
  t.slot_mask_ = slot_count - 1;
  t.offsets_ = reinterpret_cast<const uint32_t*>(blob.data() + h.offsets_at);
  t.bytes_ = blob.data() + h.bytes_at;
  t.control_ = blob.data() + h.control_at;
  t.slots_ = reinterpret_cast<const o200k::TokenSlot*>(blob.data() + h.slots_at);
  t.pairs_ = reinterpret_cast<const uint32_t*>(blob.data() + h.pairs_at);
  t.inner_pairs_ = reinterpret_cast<const uint32_t*>(blob.data() + h.inner_pairs_at);
  t.stage1_ = reinterpret_cast<const uint16_t*>(blob.data() + h.stage1_at);
  t.stage2_ = blob.data() + h.stage2_at;
  if (t.offsets_[0] != 0 || !SectionFits(h, h.bytes_at, t.offsets_[h.token_count], 1)) return WorkerError::kTokenizer;
  t.bytes_size_ = t.offsets_[h.token_count];
  for (uint32_t r = 0; r < h.token_count; ++r) {
    uint32_t len = t.offsets_[r + 1] - t.offsets_[r];
    if (t.offsets_[r + 1] < t.offsets_[r] || len == 0 || len > h.max_token_bytes) return WorkerError::kTokenizer;
  }
  for (uint32_t b = 0; b < o200k::kClassBlocks; ++b) {
    if (t.stage1_[b] >= h.class_block_count) return WorkerError::kTokenizer;
  }
  for (int b = 0; b < 256; ++b) {
    auto byte = static_cast<uint8_t>(b);
    t.byte_ranks_[b] = t.FindLong(&byte, 1);
    // Merging needs every byte to be a token.
    if (t.byte_ranks_[b] == o200k::kNoRank) return WorkerError::kTokenizer;
  }
  // Counting never reads the offsets again (TokenBytes serves tests and
  // names the table), so the pages the checks above read go back.
  o200k::ReleaseEmbeddedPages(t.offsets_, (uint64_t{h.token_count} + 1) * 4);
  return t;
}

uint32_t RankTable::FindLong(const uint8_t* p, size_t n) const {
  const uint64_t hash = o200k::HashTokenBytes(p, n);
  const uint8_t tag = o200k::ControlTag(hash);
  const auto want = static_cast<uint32_t>(n << o200k::kSlotRankBits);
  auto matches = [&](uint64_t i) {
    const o200k::TokenSlot& slot = slots_[i];
    return (slot.rank_len & ~o200k::kSlotRankMask) == want && slot.offset <= bytes_size_ - n &&
           SameBytes(bytes_ + slot.offset, p, n) && (slot.rank_len & o200k::kSlotRankMask) < token_count_;
  };
  uint64_t i = hash & slot_mask_;
#ifdef MORIX_SSE2
  // Sixteen control bytes at a time: the tags that match before the first
  // empty slot are the only candidates, and an empty slot ends the search.
  // Near the end of the array, where a block would run past it, one slot
  // at a time as below.
  const __m128i tags = _mm_set1_epi8(static_cast<char>(tag));
  const __m128i empty = _mm_setzero_si128();
  while (i + 16 <= slot_mask_ + 1) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(control_ + i));
    const auto ends = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, empty)));
    auto hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tags)));
    if (ends != 0) hits &= (ends & (0 - ends)) - 1;  // lanes before the first empty one
    for (; hits != 0; hits &= hits - 1) {
      const uint64_t at = i + static_cast<uint64_t>(__builtin_ctz(hits));
      if (matches(at)) return slots_[at].rank_len & o200k::kSlotRankMask;
    }
    if (ends != 0) return o200k::kNoRank;
    i = (i + 16) & slot_mask_;
  }
#endif
  for (;; i = (i + 1) & slot_mask_) {
    const uint8_t c = control_[i];
    if (c == 0) return o200k::kNoRank;
    if (c == tag && matches(i)) return slots_[i].rank_len & o200k::kSlotRankMask;
  }
}

}  // namespace morix
