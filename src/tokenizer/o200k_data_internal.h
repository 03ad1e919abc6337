// The layout of the embedded o200k_base data (rank table and character
// classes), shared by the build-time generator and the tokenizer, with the
// hash that places tokens in the table. Little-endian; all offsets in bytes
// from the start of the blob.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace morix::o200k {

static_assert(std::endian::native == std::endian::little, "the embedded tables are little-endian");

inline constexpr uint32_t kBlobMagic = 0x6b303032;  // "200k"
inline constexpr uint32_t kBlobVersion = 4;
inline constexpr uint32_t kNoRank = 0xFFFFFFFF;

// The token hash table is open addressing with linear probing over two
// arrays: one control byte per slot (0 when empty, else 0x80 | 7 bits of the
// hash), small enough to stay in cache so that most absent keys never touch
// the slots, and the slots themselves, eight bytes each: the table is read
// at random, so all of it tends to be resident, and its size is memory the
// process holds.
struct TokenSlot {
  uint32_t rank_len;  // rank in the low kSlotRankBits bits, length above
  uint32_t offset;    // of the token's bytes in the bytes section
};
static_assert(sizeof(TokenSlot) == 8);
inline constexpr int kSlotRankBits = 18;
inline constexpr uint32_t kSlotRankMask = (uint32_t{1} << kSlotRankBits) - 1;
inline constexpr uint32_t kMaxTokenLen = 255;

inline uint8_t ControlTag(uint64_t hash) { return static_cast<uint8_t>(0x80 | (hash >> 57)); }

// Character class bits. A code point is in the pattern's class
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] when it has kUpperSide, in
// [\p{Ll}\p{Lm}\p{Lo}\p{M}] when it has kLowerSide.
inline constexpr uint8_t kUpperSide = 1;
inline constexpr uint8_t kLowerSide = 2;
inline constexpr uint8_t kLetter = 4;      // \p{L}
inline constexpr uint8_t kNumber = 8;      // \p{N}
inline constexpr uint8_t kWhiteSpace = 16;  // White_Space

inline constexpr uint8_t kClassUpper = kUpperSide | kLetter;               // Lu, Lt
inline constexpr uint8_t kClassLower = kLowerSide | kLetter;               // Ll
inline constexpr uint8_t kClassLetter = kUpperSide | kLowerSide | kLetter;  // Lm, Lo
inline constexpr uint8_t kClassMark = kUpperSide | kLowerSide;             // M
inline constexpr uint8_t kClassNumber = kNumber;
inline constexpr uint8_t kClassSpace = kWhiteSpace;

inline constexpr uint32_t kCodePoints = 0x110000;
inline constexpr uint32_t kClassBlockBits = 8;
inline constexpr uint32_t kClassBlocks = kCodePoints >> kClassBlockBits;  // stage-1 entries

struct BlobHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t token_count;      // ranks 0 .. token_count-1, one token each
  uint32_t max_token_bytes;
  uint32_t slot_bits;        // the hash table has 1 << slot_bits slots
  uint32_t class_block_count;  // distinct 256-entry blocks of stage 2
  uint64_t offsets_at;       // uint32_t[token_count + 1]: token r is bytes[offsets[r], offsets[r+1])
  uint64_t bytes_at;         // token bytes in rank order
  uint64_t control_at;       // uint8_t[1 << slot_bits]
  uint64_t slots_at;         // TokenSlot[1 << slot_bits]
  uint64_t pairs_at;         // uint32_t[65536]: rank of the two-byte token (a << 8 | b), or kNoRank
  uint64_t inner_pairs_at;   // uint32_t[65536]: lowest rank of a token holding bytes a, b side by side, or kNoRank
  uint64_t stage1_at;        // uint16_t[kClassBlocks]: block of each 256 code points
  uint64_t stage2_at;        // uint8_t[class_block_count * 256]: class bits
  uint64_t total_bytes;
};

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The first min(n, 8) bytes of [p, p+n) as a little-endian word, zero above;
// reads nothing outside [p, p+n). n >= 1.
inline uint64_t LoadPrefix(const uint8_t* p, size_t n) {
  if (n >= 8) return Load64(p);
  if (n >= 4) return Load32(p) | (Load32(p + n - 4) << (8 * (n - 4)));
  uint64_t v = p[0];
  if (n > 1) v |= uint64_t{p[1]} << 8;
  if (n > 2) v |= uint64_t{p[2]} << 16;
  return v;
}

__extension__ typedef unsigned __int128 Uint128;

inline uint64_t Mum(uint64_t a, uint64_t b) {
  Uint128 r = static_cast<Uint128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A fixed multiply-fold hash of a byte string; reads only bytes [p, p+n).
// The table is built once with it, so it must never change without a new
// kBlobVersion.
inline uint64_t HashTokenBytes(const uint8_t* p, size_t n) {
  constexpr uint64_t kK0 = 0xa0761d6478bd642f;
  constexpr uint64_t kK1 = 0xe7037ed1a0b428db;
  constexpr uint64_t kK2 = 0x8ebc6af09c88c6e3;
  uint64_t a;
  uint64_t b;
  uint64_t seed = kK0;
  if (n <= 16) {
    if (n >= 4) {
      size_t mid = (n >> 3) << 2;
      a = (Load32(p) << 32) | Load32(p + mid);
      b = (Load32(p + n - 4) << 32) | Load32(p + n - 4 - mid);
    } else if (n > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
      b = 0;
    } else {
      a = 0;
      b = 0;
    }
  } else {
    size_t i = n;
    const uint8_t* q = p;
    while (i > 16) {
      seed = Mum(Load64(q) ^ kK1, Load64(q + 8) ^ seed);
      q += 16;
      i -= 16;
    }
    // The last 16 bytes, overlapping what was mixed already.
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  }
  return Mum(kK1 ^ n, Mum(a ^ kK1, b ^ seed ^ kK2));
}

}  // namespace morix::o200k
