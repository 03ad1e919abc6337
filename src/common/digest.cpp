#include "common/digest.h"

#include <cstring>

#include "common/digest_internal.h"

#ifdef MORIX_SHA_NI
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace morix {
namespace digest_internal {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadBig(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void InitSha256State(uint32_t state[8]) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(state, kInit, sizeof kInit);
}

void CompressPortable(uint32_t state[8], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBig(p + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef MORIX_SHA_NI

bool HasShaInstructions() {
  // From cpuid itself: not every compiler's __builtin_cpu_supports knows "sha".
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
  }();
  return has;
}

namespace {

// `kLanes` streams of `blocks` blocks each. The state lives in two vectors
// per lane as the instructions want it (ABEF and CDGH); the message
// schedule keeps the last four groups of four words.
template <int kLanes>
__attribute__((target("sha,sse4.1"))) void CompressLanes(uint32_t* const* states, const uint8_t* const* in,
                                                         size_t blocks) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[kLanes], cdgh[kLanes];
  const uint8_t* p[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l] + 4));
    dcba = _mm_shuffle_epi32(dcba, 0xB1);  // CDAB
    hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
    abef[l] = _mm_alignr_epi8(dcba, hgfe, 8);
    cdgh[l] = _mm_blend_epi16(hgfe, dcba, 0xF0);
    p[l] = in[l];
  }
  for (; blocks > 0; --blocks) {
    __m128i save0[kLanes], save1[kLanes], m[kLanes][4];
    for (int l = 0; l < kLanes; ++l) {
      save0[l] = abef[l];
      save1[l] = cdgh[l];
      for (int q = 0; q < 4; ++q) {
        m[l][q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l] + 16 * q)), swap);
      }
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
      for (int l = 0; l < kLanes; ++l) {
        __m128i msg = _mm_add_epi32(m[l][g & 3], k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], msg);
      }
      if (g < 12) {
        // Words 4(g+4).. from the four groups g..g+3.
        for (int l = 0; l < kLanes; ++l) {
          __m128i next = _mm_sha256msg1_epu32(m[l][g & 3], m[l][(g + 1) & 3]);
          next = _mm_add_epi32(next, _mm_alignr_epi8(m[l][(g + 3) & 3], m[l][(g + 2) & 3], 4));
          m[l][g & 3] = _mm_sha256msg2_epu32(next, m[l][(g + 3) & 3]);
        }
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      abef[l] = _mm_add_epi32(abef[l], save0[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], save1[l]);
      p[l] += 64;
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

}  // namespace

void CompressShaNi(uint32_t state[8], const uint8_t* p, size_t blocks) {
  uint32_t* const s[1] = {state};
  const uint8_t* const in[1] = {p};
  CompressLanes<1>(s, in, blocks);
}

void CompressShaNi2(uint32_t a[8], const uint8_t* pa, uint32_t b[8], const uint8_t* pb, size_t blocks) {
  uint32_t* const s[2] = {a, b};
  const uint8_t* const in[2] = {pa, pb};
  CompressLanes<2>(s, in, blocks);
}

#endif

void CompressBlocks(uint32_t state[8], const uint8_t* p, size_t blocks) {
#ifdef MORIX_SHA_NI
  if (HasShaInstructions()) return CompressShaNi(state, p, blocks);
#endif
  CompressPortable(state, p, blocks);
}

void CompressBlocks2(uint32_t a[8], const uint8_t* pa, uint32_t b[8], const uint8_t* pb, size_t blocks) {
#ifdef MORIX_SHA_NI
  if (HasShaInstructions()) return CompressShaNi2(a, pa, b, pb, blocks);
#endif
  CompressPortable(a, pa, blocks);
  CompressPortable(b, pb, blocks);
}

}  // namespace digest_internal

Sha256::Sha256() { digest_internal::InitSha256State(state_); }

size_t Sha256::Fill(const uint8_t* p, size_t n) {
  const size_t take = n < 64 - held_ ? n : 64 - held_;
  std::memcpy(block_ + held_, p, take);
  held_ += take;
  if (held_ == 64) {
    digest_internal::CompressBlocks(state_, block_, 1);
    held_ = 0;
  }
  return take;
}

void Sha256::Absorb(const uint8_t* p, size_t n) {
  if (n >= 64) digest_internal::CompressBlocks(state_, p, n / 64);
  std::memcpy(block_, p + n / 64 * 64, n % 64);
  held_ = n % 64;
}

void Sha256::Update(std::string_view bytes) {
  if (finished_ || bytes.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  length_ += n;
  if (held_ != 0) {
    const size_t took = Fill(p, n);
    p += took;
    n -= took;
    if (n == 0) return;
  }
  Absorb(p, n);
}

void Sha256::UpdateBoth(Sha256& a, Sha256& b, std::string_view bytes) {
  if (a.finished_ || b.finished_ || bytes.empty()) {
    a.Update(bytes);
    b.Update(bytes);
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  a.length_ += n;
  b.length_ += n;
  // Each tops up its own partial block first; then both have whole blocks
  // left, from different offsets, and run the blocks they share together.
  const size_t at_a = a.held_ != 0 ? a.Fill(p, n) : 0;
  const size_t at_b = b.held_ != 0 ? b.Fill(p, n) : 0;
  if (a.held_ != 0 || b.held_ != 0) {
    // A hash whose block is still not full took everything; the other goes on alone.
    if (a.held_ == 0 && at_a < n) a.Absorb(p + at_a, n - at_a);
    if (b.held_ == 0 && at_b < n) b.Absorb(p + at_b, n - at_b);
    return;
  }
  const size_t shared = (n - (at_a > at_b ? at_a : at_b)) / 64;
  if (shared > 0) digest_internal::CompressBlocks2(a.state_, p + at_a, b.state_, p + at_b, shared);
  a.Absorb(p + at_a + 64 * shared, n - at_a - 64 * shared);
  b.Absorb(p + at_b + 64 * shared, n - at_b - 64 * shared);
}

Result<Sha256Bytes> Sha256::Final() {
  if (finished_) return WorkerError::kIntegrity;
  finished_ = true;
  const uint64_t bits = length_ * 8;
  block_[held_++] = 0x80;
  if (held_ > 56) {
    std::memset(block_ + held_, 0, 64 - held_);
    digest_internal::CompressBlocks(state_, block_, 1);
    held_ = 0;
  }
  std::memset(block_ + held_, 0, 56 - held_);
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  digest_internal::CompressBlocks(state_, block_, 1);
  Sha256Bytes out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return out;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

Result<std::string> TaggedDigest(std::string_view tag, std::string_view payload) {
  Sha256 h;
  h.Update(tag);
  h.Update(std::string_view("\0", 1));
  h.Update(payload);
  auto d = h.Final();
  if (!d) return d.error();
  return ToHex(*d);
}

Result<std::string> Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  auto d = h.Final();
  if (!d) return d.error();
  return ToHex(*d);
}

}  // namespace morix
