// The one source of randomness inside the process: the kernel's getrandom(2),
// for the seeds of hash tables and memo keys and for the broker's secrets.
//
//   uint64_t seed = RandomSeed();              // spreads keys; never fails
//   if (!FillRandom(secret)) return kUnavailable;  // secrets: no fallback
#pragma once

#include <cstdint>
#include <span>

namespace morix {

// Fills `out` from the kernel's random source, waiting until it is ready
// and retrying interrupted calls. False when the kernel refuses; `out` may
// then hold some random bytes and must not be used as a secret.
bool FillRandom(std::span<unsigned char> out);

// 64 random bits for a hash seed or a memo key. Should the kernel refuse,
// the clocks, an address and a counter stand in: a seed only spreads keys
// over buckets, so it must differ between processes, not be secret.
uint64_t RandomSeed();

}  // namespace morix
