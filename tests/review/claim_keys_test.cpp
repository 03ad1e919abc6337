// Claim keys and draft keys, with every expected key recomputed from a
// payload written out here.
#include "review/claim_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"

namespace morix {
namespace {

// A well-formed snapshot id for the accepted cases: 64 lower-case hex digits, the shape that the
// refusals in the Rules test close in on.
const std::string kSnap(64, 'a');
const std::string kOtherSnap = std::string(63, 'a') + "b";

// Recomputes an expected key from a payload the test spells out. A failed digest is recorded and
// turned into an empty string, so the caller's comparison with a 64-character key fails too and no
// error is dereferenced.
std::string Tagged(std::string_view tag, std::string_view payload) {
  auto d = TaggedDigest(tag, payload);
  EXPECT_TRUE(d);
  return d ? *d : std::string();
}

// Leaving confidence out gives nullopt, which is written as null; passing 0 is a real value and is
// written as 0.
AnswerClaim Claim(std::string text, TextSet citations, std::optional<uint16_t> confidence = std::nullopt) {
  return AnswerClaim{std::move(text), std::move(citations), confidence};
}

TEST(ClaimKeyTest, WorkedExample) {
  // Citations are held as a set, so {beta, alpha, beta} is {alpha, beta}.
  auto key = ClaimReviewKey(Claim("abc", {"alpha", "beta"}), kSnap);
  ASSERT_TRUE(key);
  // The payload is one compact JSON array: the snapshot id, then the claim object with its members
  // in this fixed order. An added space or a swapped member would change the digest.
  EXPECT_EQ(*key, Tagged("morix.claim-review.v1",
                         "[\"" + kSnap + "\",{\"text\":\"abc\",\"citations\":[\"alpha\",\"beta\"],\"confidence_bps\":null}]"));
}

TEST(ClaimKeyTest, EscapesTextAndIdsAndWritesConfidence) {
  AnswerClaim claim = Claim("say \"hi\"\\\t\n\x01\x7f/\xc3\xa9", {"a\"b\\c"}, 0);
  auto key = ClaimReviewKey(claim, kSnap);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, Tagged("morix.claim-review.v1",
                         "[\"" + kSnap +
                             "\",{\"text\":\"say \\\"hi\\\"\\\\\\t\\n\\u0001\x7f/\xc3\xa9\",\"citations\":[\"a\\\"b\\\\c\"],"
                             "\"confidence_bps\":0}]"));
}

TEST(ClaimKeyTest, KeyBindsEveryPartOfTheClaim) {
  const std::string base = *ClaimReviewKey(Claim("t", {"x"}), kSnap);
  // Confidence 0 and no confidence must give different keys.
  EXPECT_NE(base, *ClaimReviewKey(Claim("t", {"x"}, 0), kSnap));
  // A trailing space counts, so the text is hashed as given and not trimmed first.
  EXPECT_NE(base, *ClaimReviewKey(Claim("t ", {"x"}), kSnap));
  EXPECT_NE(base, *ClaimReviewKey(Claim("t", {"x", "y"}), kSnap));
  EXPECT_NE(base, *ClaimReviewKey(Claim("t", {"x"}), kOtherSnap));
  EXPECT_EQ(base, *ClaimReviewKey(Claim("t", {"x"}), kSnap));
}

TEST(ClaimKeyTest, Rules) {
  const std::string id128(128, 'i');
  TextSet cites64, cites65;
  // Starting at 100 keeps three digits throughout, so n100 to n164 are appended in ascending order
  // and without repeats.
  for (int i = 0; i < 65; ++i) {
    std::string id = "n" + std::to_string(100 + i);
    if (i < 64) cites64.push_back(id);
    cites65.push_back(id);
  }
  // At two bytes each, 4097 characters make 8194 bytes: under 8192 by characters and over it by
  // bytes, which shows that the limit counts bytes.
  std::string e_acute_8194;
  for (int i = 0; i < 4097; ++i) e_acute_8194 += "\xc3\xa9";  // 4097 characters
  struct Case {
    const char* name;
    AnswerClaim claim;
    std::string snapshot;
    bool ok;
  };
  // Limits come in pairs, the last accepted value beside the first refused one, such as 8192 and
  // 8193 bytes. The blank texts include Unicode spaces, and one visible character among them is
  // enough to be accepted.
  const std::vector<Case> cases = {
      {"empty text", Claim("", {"a"}), kSnap, false},
      {"spaces, tabs, line breaks", Claim(" \t\r\n \v\f", {"a"}), kSnap, false},
      {"no-break and ideographic space", Claim("\xc2\xa0\xe3\x80\x80", {"a"}), kSnap, false},
      {"next line, line separator", Claim("\xc2\x85\xe2\x80\xa8\xe2\x80\x8a", {"a"}), kSnap, false},
      {"one visible character", Claim(" \t\xe3\x80\x80x\n", {"a"}), kSnap, true},
      {"8192 bytes", Claim(std::string(8192, 'x'), {"a"}), kSnap, true},
      {"8193 bytes", Claim(std::string(8193, 'x'), {"a"}), kSnap, false},
      {"8194 bytes in 4097 characters", Claim(e_acute_8194, {"a"}), kSnap, false},
      {"no citations", Claim("t", {}), kSnap, true},
      {"64 citations", Claim("t", cites64), kSnap, true},
      {"65 citations", Claim("t", cites65), kSnap, false},
      {"id of 128 bytes", Claim("t", {id128}), kSnap, true},
      {"id of 129 bytes", Claim("t", {id128 + "i"}), kSnap, false},
      {"empty id", Claim("t", {""}), kSnap, false},
      {"id with a space", Claim("t", {"a b"}), kSnap, false},
      {"id with 0x7f", Claim("t", {"a\x7f"}), kSnap, false},
      {"id with a quote and a backslash", Claim("t", {"\"\\"}), kSnap, true},
      {"confidence 10000", Claim("t", {"a"}, 10000), kSnap, true},
      {"confidence 10001", Claim("t", {"a"}, 10001), kSnap, false},
      {"confidence 65535", Claim("t", {"a"}, 65535), kSnap, false},
      {"upper-case snapshot id", Claim("t", {"a"}), std::string(64, 'A'), false},
      {"63 characters", Claim("t", {"a"}), std::string(63, 'a'), false},
      {"65 characters", Claim("t", {"a"}), std::string(65, 'a'), false},
      {"non-hex snapshot id", Claim("t", {"a"}), std::string(63, 'a') + "g", false},
  };
  for (const Case& c : cases) {
    auto key = ClaimReviewKey(c.claim, c.snapshot);
    EXPECT_EQ(key.ok(), c.ok) << c.name;
    if (!key.ok()) {
      EXPECT_EQ(key.error(), WorkerError::kInvalidInput) << c.name;
    } else {
      EXPECT_EQ(key->size(), 64u) << c.name;
    }
  }
}

// Out of line: g++ 12 sees a false null dereference when the writer's
// vector<bool> is inlined into a test body.
[[gnu::noinline]] std::string WriteClaims(const std::vector<AnswerClaim>& claims) {
  std::string out;
  // The writer appends to out through a reference, so out has to outlive it and is complete only
  // after EndArray.
  JsonWriter w(out);
  w.BeginArray();
  // No comma is added here; the writer's array state has to supply it between elements.
  for (const AnswerClaim& c : claims) WriteAnswerClaimJson(w, c);
  w.EndArray();
  return out;
}

TEST(WriteAnswerClaimJsonTest, AppendsArrayElementsWithCommas) {
  EXPECT_EQ(WriteClaims({Claim("a", {}, 12), Claim("b", {"x", "y"})}),
            "[{\"text\":\"a\",\"citations\":[],\"confidence_bps\":12},"
            "{\"text\":\"b\",\"citations\":[\"x\",\"y\"],\"confidence_bps\":null}]");
  EXPECT_EQ(WriteClaims({}), "[]");
}

TEST(ReviewKeysTest, KeysInClaimOrder) {
  // The texts stand in reverse alphabetical order, so sorting the claims would swap the two
  // expected keys.
  AnswerDraft draft{kSnap, {Claim("second", {"b"}), Claim("first", {"a"}, 5)}, false};
  auto keys = ReviewKeys(draft);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{
                       Tagged("morix.claim-review.v1", "[\"" + kSnap +
                                                           "\",{\"text\":\"second\",\"citations\":[\"b\"],"
                                                           "\"confidence_bps\":null}]"),
                       Tagged("morix.claim-review.v1",
                              "[\"" + kSnap + "\",{\"text\":\"first\",\"citations\":[\"a\"],\"confidence_bps\":5}]")}));
  EXPECT_EQ(ReviewKeysToValue(*keys).ToJson(), "[\"" + (*keys)[0] + "\",\"" + (*keys)[1] + "\"]");
}

TEST(ReviewKeysTest, DraftRules) {
  auto claims = [](size_t n) {
    std::vector<AnswerClaim> out;
    // The number makes each text different; without it the 128-claim case would be refused for
    // identical claims.
    for (size_t i = 0; i < n; ++i) out.push_back(Claim("claim " + std::to_string(i), {"a"}));
    return out;
  };
  struct Case {
    const char* name;
    AnswerDraft draft;
    size_t keys;  // SIZE_MAX: refused
  };
  const size_t kRefused = SIZE_MAX;
  // An empty claim list is valid and yields no keys, but the snapshot id is still checked. Claims
  // count as identical only when confidence matches too, and one bad claim refuses the whole
  // draft.
  const std::vector<Case> cases = {
      {"no claims", {kSnap, {}, false}, 0},
      {"no claims, abstaining", {kSnap, {}, true}, 0},
      {"one claim, abstaining", {kSnap, claims(1), true}, kRefused},
      {"128 claims", {kSnap, claims(128), false}, 128},
      {"129 claims", {kSnap, claims(129), false}, kRefused},
      {"bad snapshot id without claims", {std::string(64, 'F'), {}, false}, kRefused},
      {"two identical claims", {kSnap, {Claim("t", {"a", "b"}, 7), Claim("t", {"a", "b"}, 7)}, false}, kRefused},
      {"same claim, other confidence", {kSnap, {Claim("t", {"a"}, 7), Claim("t", {"a"})}, false}, 2},
      {"a bad second claim", {kSnap, {Claim("t", {"a"}), Claim(" ", {"a"})}, false}, kRefused},
  };
  for (const Case& c : cases) {
    auto keys = ReviewKeys(c.draft);
    if (c.keys == kRefused) {
      ASSERT_FALSE(keys) << c.name;
      EXPECT_EQ(keys.error(), WorkerError::kInvalidInput) << c.name;
    } else {
      ASSERT_TRUE(keys) << c.name;
      EXPECT_EQ(keys->size(), c.keys) << c.name;
    }
  }
}

}  // namespace
}  // namespace morix
