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
  size_t i = 0;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // max(v, 0x1F) == 0x1F exactly for the unsigned bytes below 0x20.
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i + PlainPrefixScalar(p + i, n - i);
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
