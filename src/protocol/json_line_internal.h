// The pre-scan's string skip in both forms: the offset of the first '"' or
// '\\' in [p, p+n), or n. Internal to protocol (and its tests, which hold
// the vector form to the scalar one).
#pragma once

#include <cstddef>

#include "common/simd.h"

namespace morix::protocol::json_line_internal {

inline size_t FindQuoteOrBackslashScalar(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}

#ifdef MORIX_SSE2
inline size_t FindQuoteOrBackslashVector(const char* p, size_t n) {
  size_t i = 0;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i + FindQuoteOrBackslashScalar(p + i, n - i);
}
#endif

inline size_t FindQuoteOrBackslash(const char* p, size_t n) {
#ifdef MORIX_SSE2
  return FindQuoteOrBackslashVector(p, n);
#else
  return FindQuoteOrBackslashScalar(p, n);
#endif
}

}  // namespace morix::protocol::json_line_internal
