// Which vector instructions this build uses. A vector path is compiled only
// where the target has its instructions (SSE2 on x86-64) and the build has
// not turned vector code off (cmake -DMORIX_SIMD=OFF); each has a scalar
// twin, chosen at compile time otherwise, that gives the same result, and a
// test holds the two together wherever both can be built.
//
//   #ifdef MORIX_SSE2
//     ... _mm_loadu_si128 ...
//   #else
//     ... one byte at a time ...
//   #endif
#pragma once

#include <cstddef>

#if defined(__SSE2__) && !defined(MORIX_NO_SIMD)
#define MORIX_SSE2 1
#include <emmintrin.h>
#endif

namespace morix {

#ifdef MORIX_SSE2
// The offset of the first byte of [p, p+n) that `stops` marks, 16 bytes at a
// time: `stops` takes a block and returns its lanes to stop at (0xFF each).
// The bytes after the last whole block go to `tail`, the scalar twin.
template <class Stops, class Tail>
inline size_t FirstStop(const char* p, size_t n, Stops stops, Tail tail) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i + tail(p + i, n - i);
}

// The lanes of a block that hold a quotation mark or a backslash: where a JSON
// string ends or escapes.
inline __m128i QuoteOrBackslashLanes(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

// With vector code off, also makes simdjson (whose kernels are chosen when
// the program runs) use its portable one, so that a scalar build runs no
// vector code of its own or of the parser's. Does nothing otherwise; cheap
// to call again.
void ChooseJsonKernels();

}  // namespace morix
