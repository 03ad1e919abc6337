// RankTable: read-only view of the embedded o200k_base data: the rank of a
// token's bytes, and the pre-splitting class of a code point.
//
//   auto table = RankTable::FromBlob(o200k::EmbeddedBlob());
//   uint32_t r = table->Find(bytes, n);   // o200k::kNoRank when not a token
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/error.h"
#include "tokenizer/o200k_data_internal.h"

namespace morix {

class RankTable {
 public:
  // Checks the header and the bounds of every section; `Tokenizer` when the
  // blob is not a consistent o200k_base table. The blob must outlive the view.
  static Result<RankTable> FromBlob(std::span<const uint8_t> blob);

  // The rank of the token whose bytes are [p, p+n), or o200k::kNoRank.
  uint32_t Find(const uint8_t* p, size_t n) const {
    if (n <= 2) {
      if (n == 2) return pairs_[(uint32_t{p[0]} << 8) | p[1]];
      return n == 1 ? byte_ranks_[p[0]] : o200k::kNoRank;
    }
    if (n > max_token_bytes_) return o200k::kNoRank;
    return FindLong(p, n);
  }
  uint32_t Find(std::string_view s) const { return Find(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  // The rank of the two-byte token (a, b), or o200k::kNoRank.
  uint32_t PairRank(uint8_t a, uint8_t b) const { return pairs_[(uint32_t{a} << 8) | b]; }
  uint32_t ByteRank(uint8_t b) const { return byte_ranks_[b]; }
  // The lowest rank of a token whose bytes hold a followed by b, or
  // o200k::kNoRank: no merge across a boundary between a and b can rank
  // lower.
  uint32_t InnerPairRank(uint8_t a, uint8_t b) const { return inner_pairs_[(uint32_t{a} << 8) | b]; }

  // The class bits (o200k::kUpperSide ...) of a code point; 0 above U+10FFFF.
  uint8_t ClassOf(char32_t c) const {
    if (c >= o200k::kCodePoints) return 0;
    return stage2_[(uint32_t{stage1_[c >> o200k::kClassBlockBits]} << o200k::kClassBlockBits) | (c & 0xFF)];
  }

  uint32_t token_count() const { return token_count_; }
  uint32_t max_token_bytes() const { return max_token_bytes_; }
  std::string_view TokenBytes(uint32_t rank) const {
    return {reinterpret_cast<const char*>(bytes_) + offsets_[rank], offsets_[rank + 1] - offsets_[rank]};
  }

 private:
  RankTable() = default;
  uint32_t FindLong(const uint8_t* p, size_t n) const;

  uint32_t token_count_ = 0;
  uint32_t max_token_bytes_ = 0;
  uint64_t slot_mask_ = 0;
  const uint32_t* offsets_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  uint64_t bytes_size_ = 0;
  const uint8_t* control_ = nullptr;
  const o200k::TokenSlot* slots_ = nullptr;
  const uint32_t* pairs_ = nullptr;
  const uint32_t* inner_pairs_ = nullptr;
  const uint16_t* stage1_ = nullptr;
  const uint8_t* stage2_ = nullptr;
  std::array<uint32_t, 256> byte_ranks_{};
};

}  // namespace morix
