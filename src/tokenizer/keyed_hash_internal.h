// SipHash-1-3 with a 128-bit key drawn from the operating system's random
// source: the memo's hash, so that which texts collide cannot be planned.
//
//   SipKey key = RandomSipKey();
//   uint64_t h = SipHash13(key, text);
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
// The same construction with the original 2 and 4 rounds, whose published
// test vectors check the shared round function.
uint64_t SipHash24(const SipKey& key, std::string_view data);

}  // namespace morix
