// SipHash-1-3 with a 128-bit key drawn from the operating system's random
// source: the memo's hash, so that which texts collide cannot be planned.
//
//   SipKey key = RandomSipKey();
//   uint64_t h = SipHash13(key, text);
//   SipDigest128 d = SipHash13x128(key, text);   // a line's fingerprint
#pragma once

#include <cstdint>
#include <string_view>

namespace morix {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A fresh key from RandomSeed(), which never fails: the key only spreads
// texts over buckets.
SipKey RandomSipKey();

uint64_t SipHash13(const SipKey& key, std::string_view data);

// The 128-bit output form of the same construction (1 and 3 rounds): the
// fingerprint under which the per-line memo keeps a line in place of its
// bytes. Under a secret random key, two texts share a fingerprint with
// probability about 2^-128, and which ones cannot be planned.
struct SipDigest128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const SipDigest128&) const = default;
};
SipDigest128 SipHash13x128(const SipKey& key, std::string_view data);
// With 2 and 4 rounds, for the published test vectors of the 128-bit form.
SipDigest128 SipHash24x128(const SipKey& key, std::string_view data);
// The same construction with the original 2 and 4 rounds, whose published
// test vectors check the shared round function.
uint64_t SipHash24(const SipKey& key, std::string_view data);

}  // namespace morix
