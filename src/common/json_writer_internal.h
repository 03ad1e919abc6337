// The scan in front of string escaping, in both forms: the length of the
// prefix that needs no escape. Internal to common (and its tests, which hold
// the vector form to the scalar one).
#pragma once

#include <cstddef>

#include "common/simd.h"

namespace morix::json_internal {

inline size_t PlainPrefixScalar(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

#ifdef MORIX_SSE2
inline size_t PlainPrefixVector(const char* p, size_t n) {
  return FirstStop(p, n, [](__m128i v) {
    const __m128i ctl = _mm_set1_epi8(0x1F);
    // max(v, 0x1F) == 0x1F exactly for the unsigned bytes below 0x20.
    return _mm_or_si128(QuoteOrBackslashLanes(v), _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
  }, PlainPrefixScalar);
}
#endif

inline size_t PlainPrefix(const char* p, size_t n) {
#ifdef MORIX_SSE2
  return PlainPrefixVector(p, n);
#else
  return PlainPrefixScalar(p, n);
#endif
}

}  // namespace morix::json_internal
