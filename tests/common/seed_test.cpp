// The seed source and the seeded table hash: random bytes that differ from
// draw to draw, a hash in which every byte and every seed bit takes part,
// and integer keys whose low bits (the ones a table masks) spread evenly.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/rules.h"
#include "common/seed.h"
#include "common/table_hash.h"

namespace morix {
namespace {

TEST(Seed, FillRandomFillsAndDiffersBetweenDraws) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(FillRandom(a));
  ASSERT_TRUE(FillRandom(b));
  EXPECT_NE(a, b);
  // 64 zero bytes from a working source would be a 2^-512 event.
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  EXPECT_TRUE(FillRandom(std::span<unsigned char>()));
}

TEST(Seed, RandomSeedsDiffer) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 64; ++i) seeds.insert(RandomSeed());
  EXPECT_EQ(seeds.size(), 64u);
}

TEST(TableHash, EveryByteAndTheLengthTakePart) {
  std::mt19937_64 rng(7);
  const uint64_t seed = rng();
  for (size_t n = 0; n <= 40; ++n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    const uint64_t h = TableHash(text, seed);
    EXPECT_EQ(TableHash(text, seed), h);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_NE(TableHash(changed, seed), h) << "length " << n << ", byte " << i;
    }
    EXPECT_NE(TableHash(text + '\0', seed), h) << "length " << n;
  }
}

TEST(TableHash, TheSeedMovesEveryText) {
  for (std::string_view text : {"", "a", "ab", "abc", "term", "terms ok", "a longer term text"}) {
    for (int bit = 0; bit < 64; ++bit) {
      EXPECT_NE(TableHash(text, uint64_t{1} << bit), TableHash(text, 0)) << text << " bit " << bit;
    }
  }
}

TEST(TableHash, SequentialKeysSpreadOverLowBits) {
  // Slot numbers, line numbers and short terms read as words are dense
  // runs; a table takes the low bits of their hash.
  constexpr size_t kBuckets = 1024;
  constexpr size_t kKeys = 64 * kBuckets;
  for (uint64_t seed : {uint64_t{0}, uint64_t{0x9E3779B97F4A7C15ULL}, RandomSeed()}) {
    std::vector<size_t> load(kBuckets, 0);
    std::set<uint64_t> distinct;
    for (uint64_t k = 0; k < kKeys; ++k) {
      const uint64_t h = HashKey(k, seed);
      ++load[h & (kBuckets - 1)];
      distinct.insert(h);
    }
    EXPECT_EQ(distinct.size(), kKeys);
    for (size_t b = 0; b < kBuckets; ++b) {
      // 64 expected per bucket; a standard deviation is 8.
      EXPECT_GT(load[b], 24u) << "bucket " << b;
      EXPECT_LT(load[b], 112u) << "bucket " << b;
    }
  }
}

// The validator (simdjson's) and the decoder behind the label and blank
// rules agree on which byte strings are UTF-8.
TEST(Rules, ValidatorAgreesWithTheDecoder) {
  std::mt19937_64 rng(11);
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                       0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0, 0x90, 0x8F};
  for (int round = 0; round < 200000; ++round) {
    std::string text(rng() % 12, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 3 ? interesting[rng() % sizeof interesting] : rng());
    bool decodes = true;
    for (const char *p = text.data(), *end = p + text.size(); p < end;) {
      const char* start = p;
      if (DecodeUtf8(p, end) == 0xFFFD && p - start == 1) decodes = false;
    }
    ASSERT_EQ(IsValidUtf8(text), decodes) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace morix
