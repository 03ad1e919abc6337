// The pre-scan's skip to the next quote or backslash: the vector form held to
// the scalar one at every length, misalignment and position.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/json_line_internal.h"

namespace morix::protocol {
namespace {

#ifdef MORIX_SSE2
TEST(JsonLineScan, VectorMatchesScalar) {
  using namespace json_line_internal;
  std::mt19937_64 rng(9);
  const char alphabet[] = {'"', '\\', 'a', '{', '\x80', '\xff', '\x00', ' ', '#', '['};
  std::string buffer(512, '\0');
  for (int round = 0; round < 200000; ++round) {
    const size_t offset = rng() % 16;
    const size_t n = rng() % 70;
    const unsigned sparse = 1 + static_cast<unsigned>(rng() % 40);
    for (size_t i = 0; i < n; ++i) buffer[offset + i] = rng() % sparse ? 'x' : alphabet[rng() % sizeof alphabet];
    const char* p = buffer.data() + offset;
    ASSERT_EQ(FindQuoteOrBackslashVector(p, n), FindQuoteOrBackslashScalar(p, n))
        << testing::PrintToString(std::string(p, n));
  }
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string text(n, 'x');
      text[at] = at % 2 ? '"' : '\\';
      ASSERT_EQ(FindQuoteOrBackslashVector(text.data(), n), at);
    }
  }
}
#endif

}  // namespace
}  // namespace morix::protocol
