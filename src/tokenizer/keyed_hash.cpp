// SipHash-1-3 (one compression round, three finalisation rounds), its
// 128-bit output form, and its random keys.
#include "tokenizer/keyed_hash_internal.h"

#include <cstring>

#include "common/seed.h"

namespace morix {

namespace {

// Hashes byte strings under a 128-bit key with one template, which four thin wrappers instantiate
// for the round counts and output width. The key fills a four-word state, the input is folded in
// eight bytes at a time, and a closing word carries the tail and length before the finalisation
// rounds reduce the state to the digest.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
};

}  // namespace

SipKey RandomSipKey() { return SipKey{RandomSeed(), RandomSeed()}; }

namespace {

// kWide: the 128-bit output variant (0xee folded into v1 at the start and
// into v2 before finalising, 0xdd into v1 before the second half).
template <int kCompression, int kFinal, bool kWide = false>
SipDigest128 SipHash(const SipKey& key, std::string_view data) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  if (kWide) s.v1 ^= 0xee;
  auto absorb = [&s](uint64_t m) {
    s.v3 ^= m;
    for (int r = 0; r < kCompression; ++r) s.Round();
    s.v0 ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  // Rounds down to a multiple of 8: for n = 13 the loop absorbs bytes 0 to 7 and leaves five for
  // the closing word.
  const size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    absorb(m);
  }
  // The length modulo 256 takes the top byte and at most seven tail bytes sit below it, so they
  // never overlap. An empty input still absorbs this word.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  absorb(last);
  s.v2 ^= kWide ? 0xee : 0xff;
  for (int r = 0; r < kFinal; ++r) s.Round();
  SipDigest128 out;
  out.lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The narrow form leaves hi at 0. The wide form stirs the same state further, so lo must be
  // taken first.
  if (kWide) {
    s.v1 ^= 0xdd;
    for (int r = 0; r < kFinal; ++r) s.Round();
    out.hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }
  return out;
}

}  // namespace

uint64_t SipHash13(const SipKey& key, std::string_view data) { return SipHash<1, 3>(key, data).lo; }
uint64_t SipHash24(const SipKey& key, std::string_view data) { return SipHash<2, 4>(key, data).lo; }
SipDigest128 SipHash13x128(const SipKey& key, std::string_view data) { return SipHash<1, 3, true>(key, data); }
SipDigest128 SipHash24x128(const SipKey& key, std::string_view data) { return SipHash<2, 4, true>(key, data); }

}  // namespace morix
