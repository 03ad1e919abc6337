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
  return FirstStop(p, n, QuoteOrBackslashLanes, FindQuoteOrBackslashScalar);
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
