// SHA-256's block function in its forms: the portable one and, on x86-64
// processors with the SHA extensions, one lane or two interleaved. Internal
// to common (and its tests, which hold every form to the portable one).
//
//   uint32_t s[8];  InitSha256State(s);
//   CompressBlocks(s, data, blocks);
#pragma once

#include <cstddef>
#include <cstdint>

namespace morix::digest_internal {

void InitSha256State(uint32_t state[8]);

// Runs `blocks` 64-byte blocks from `p` through `state`.
void CompressPortable(uint32_t state[8], const uint8_t* p, size_t blocks);

#if defined(__x86_64__) && !defined(MORIX_NO_SIMD)
#define MORIX_SHA_NI 1
// True when the processor has the SHA extensions and SSE4.1.
bool HasShaInstructions();
// Only where HasShaInstructions().
void CompressShaNi(uint32_t state[8], const uint8_t* p, size_t blocks);
// Two independent streams of the same number of blocks at once: the
// rounds of one fill the latency of the other's.
void CompressShaNi2(uint32_t a[8], const uint8_t* pa, uint32_t b[8], const uint8_t* pb, size_t blocks);
#endif

// The fastest form this processor has, one stream or two.
void CompressBlocks(uint32_t state[8], const uint8_t* p, size_t blocks);
void CompressBlocks2(uint32_t a[8], const uint8_t* pa, uint32_t b[8], const uint8_t* pb, size_t blocks);

}  // namespace morix::digest_internal
