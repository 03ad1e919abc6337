// The vector paths against their scalar twins, on the cases that matter to
// a 16-byte scan: the first byte to stop at in every position of a block,
// at every misalignment, in short and long texts, with bytes above 0x7F
// (negative as signed chars) around it. And what turning vector code off
// does to the JSON parser's kernels.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <simdjson.h>

#include "common/json_writer_internal.h"
#include "common/simd.h"

namespace morix {
namespace {

TEST(Simd, ScalarBuildsUseTheParsersPortableKernel) {
  ChooseJsonKernels();
  const std::string active(simdjson::get_active_implementation()->name());
#ifdef MORIX_NO_SIMD
  EXPECT_EQ(active, "fallback");
#else
  EXPECT_NE(active, "fallback");
#endif
}

#ifdef MORIX_SSE2
TEST(Simd, PlainPrefixVectorMatchesScalar) {
  std::mt19937_64 rng(5);
  const char stops[] = {'"', '\\', '\0', '\x01', '\x1f', '\n'};
  const char fillers[] = {'a', ' ', '\x20', '\x7f', '\x80', '\xff', '\xe2', '/', '!', '#'};
  std::string buffer(512, '\0');
  for (int round = 0; round < 200000; ++round) {
    const size_t offset = rng() % 16;
    const size_t n = rng() % 70;
    for (size_t i = 0; i < n; ++i) buffer[offset + i] = fillers[rng() % sizeof fillers];
    const int stops_to_place = static_cast<int>(rng() % 3);
    for (int s = 0; s < stops_to_place && n > 0; ++s) buffer[offset + rng() % n] = stops[rng() % sizeof stops];
    const char* p = buffer.data() + offset;
    ASSERT_EQ(json_internal::PlainPrefixVector(p, n), json_internal::PlainPrefixScalar(p, n))
        << testing::PrintToString(std::string(p, n));
  }
}

TEST(Simd, PlainPrefixFindsEachStopAtEachPosition) {
  for (char stop : {'"', '\\', '\0', '\x1f'}) {
    for (size_t n = 1; n <= 48; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string text(n, '\xc3');  // a byte above 0x7F, negative when signed
        text[at] = stop;
        ASSERT_EQ(json_internal::PlainPrefixVector(text.data(), n), at) << int(stop) << " " << n << " " << at;
      }
      ASSERT_EQ(json_internal::PlainPrefixVector(std::string(n, ' ').data(), n), n);
    }
  }
}
#endif

}  // namespace
}  // namespace morix
