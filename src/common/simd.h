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

#if defined(__SSE2__) && !defined(MORIX_NO_SIMD)
#define MORIX_SSE2 1
#include <emmintrin.h>
#endif

namespace morix {

// With vector code off, also makes simdjson (whose kernels are chosen when
// the program runs) use its portable one, so that a scalar build runs no
// vector code of its own or of the parser's. Does nothing otherwise; cheap
// to call again.
void ChooseJsonKernels();

}  // namespace morix
