// The 64-byte classification behind the term scan: the vector form held to
// the scalar one on random blocks rich in the bytes at the edges of each
// class (letters next to '@', '[', '`', '{', digits next to '/' and ':',
// bytes from 0x80).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "graph/terms_scan.h"

namespace morix::terms_internal {
namespace {

#ifdef MORIX_SSE2
TEST(TermsScan, ClassifyBytesVectorMatchesScalar) {
  std::mt19937_64 rng(13);
  const char edges[] = {'@', 'A', 'Z', '[', '`', 'a', 'z', '{', '/', '0', '9', ':', '_', '\n', '\r',
                        '\x7f', '\x80', '\xc3', '\xff', ' ', '^'};
  char block[kMaskBytes];
  for (int round = 0; round < 100000; ++round) {
    for (char& c : block) c = rng() % 4 ? edges[rng() % sizeof edges] : static_cast<char>(rng());
    const ByteMasks v = ClassifyBytesVector(block);
    const ByteMasks s = ClassifyBytesScalar(block);
    ASSERT_EQ(v.word, s.word);
    ASSERT_EQ(v.upper, s.upper);
    ASSERT_EQ(v.lower, s.lower);
    ASSERT_EQ(v.under, s.under);
    ASSERT_EQ(v.feed, s.feed);
    ASSERT_EQ(v.high, s.high);
  }
}
#endif

}  // namespace
}  // namespace morix::terms_internal
