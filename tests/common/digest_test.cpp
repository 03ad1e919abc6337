// SHA-256 of the program's own against OpenSSL's: every block form, any
// split of the input, and two hashes fed side by side.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <string>

#include "common/digest.h"
#include "common/digest_internal.h"

namespace morix {
namespace {

std::string Reference(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return ToHex(out, sizeof out);
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Hex(Sha256& h) {
  auto d = h.Final();
  EXPECT_TRUE(static_cast<bool>(d));
  return d ? ToHex(*d) : std::string();
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(*Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(*Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around every padding boundary, fed in random pieces.
TEST(Sha256, AnySplitMatchesOpenSsl) {
  std::mt19937_64 rng(7);
  for (size_t n = 0; n < 300; ++n) {
    const std::string bytes = RandomBytes(rng, n < 200 ? n : 200 + rng() % 5000);
    Sha256 h;
    for (size_t at = 0; at < bytes.size();) {
      const size_t take = std::min<size_t>(bytes.size() - at, rng() % 3 == 0 ? rng() % 200 : rng() % 8);
      h.Update(std::string_view(bytes).substr(at, take));
      at += take;
    }
    ASSERT_EQ(Hex(h), Reference(bytes)) << "length " << bytes.size();
  }
}

// Two hashes with prefixes of different lengths take shared bytes side by
// side; each must equal its own prefix and bytes hashed alone.
TEST(Sha256, UpdateBothMatchesEachAlone) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    const std::string pa = RandomBytes(rng, rng() % 130);
    const std::string pb = RandomBytes(rng, rng() % 130);
    Sha256 a, b;
    a.Update(pa);
    b.Update(pb);
    std::string shared;
    for (int piece = 0, pieces = 1 + static_cast<int>(rng() % 4); piece < pieces; ++piece) {
      const std::string bytes = RandomBytes(rng, rng() % 2 ? rng() % 70 : rng() % 1500);
      Sha256::UpdateBoth(a, b, bytes);
      shared += bytes;
    }
    ASSERT_EQ(Hex(a), Reference(pa + shared)) << round;
    ASSERT_EQ(Hex(b), Reference(pb + shared)) << round;
  }
}

TEST(Sha256, FinishedHashRefusesToEndAgain) {
  Sha256 h;
  h.Update("abc");
  ASSERT_TRUE(static_cast<bool>(h.Final()));
  h.Update("more");
  EXPECT_FALSE(static_cast<bool>(h.Final()));
}

#ifdef MORIX_SHA_NI
// The instruction forms against the portable block function, block for
// block, on random states and data.
TEST(Sha256, ShaInstructionsMatchPortableBlocks) {
  if (!digest_internal::HasShaInstructions()) GTEST_SKIP() << "no SHA instructions";
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    const size_t blocks = rng() % 9;
    const std::string da = RandomBytes(rng, 64 * blocks);
    const std::string db = RandomBytes(rng, 64 * blocks);
    uint32_t ref_a[8], ref_b[8], one[8], two_a[8], two_b[8];
    for (int i = 0; i < 8; ++i) {
      ref_a[i] = one[i] = two_a[i] = static_cast<uint32_t>(rng());
      ref_b[i] = two_b[i] = static_cast<uint32_t>(rng());
    }
    const auto* pa = reinterpret_cast<const uint8_t*>(da.data());
    const auto* pb = reinterpret_cast<const uint8_t*>(db.data());
    digest_internal::CompressPortable(ref_a, pa, blocks);
    digest_internal::CompressPortable(ref_b, pb, blocks);
    digest_internal::CompressShaNi(one, pa, blocks);
    digest_internal::CompressShaNi2(two_a, pa, two_b, pb, blocks);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(one[i], ref_a[i]) << round;
      ASSERT_EQ(two_a[i], ref_a[i]) << round;
      ASSERT_EQ(two_b[i], ref_b[i]) << round;
    }
  }
}
#endif

}  // namespace
}  // namespace morix
