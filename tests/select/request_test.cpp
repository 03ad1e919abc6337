// The checks a ContextRequest passes before anything is selected, in their
// order, and its canonical JSON with the explanation request digest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "select/request.h"

namespace morix {
namespace {

// --- Request checks ------------------------------------------------------------

TEST(RequestChecks, InTheirOrder) {
  // Starts from a query of "alpha", which passes with the other defaults, so a row shows the
  // effect of its own change and of nothing else.
  auto with = [](auto change) {
    ContextRequest r;
    r.query = "alpha";
    change(r);
    return r;
  };
  // Gives the 65 distinct words "w0" to "w64". They must differ, so that a count of distinct terms
  // reaches 65 as well.
  std::string terms65;
  for (int i = 0; i < 65; ++i) terms65 += "w" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    ContextRequest request;
    std::optional<WorkerError> error;  // none: passes
  };
  // The first row does not go through `with`, so it has neither a query nor a required id and is
  // refused. The second shows that U+3000 and U+0085 count as white space just like a space or a
  // tab.
  const std::vector<Case> cases = {
      {"defaults", ContextRequest{}, WorkerError::kInvalidInput},
      {"white space only", with([](ContextRequest& r) { r.query = " \t\xE3\x80\x80\xC2\x85"; }),
       WorkerError::kInvalidInput},
      {"white space with a required id", with([](ContextRequest& r) {
         // A blank query is accepted once a required id gives the request something to select.
         // Without the id, the same query would fail as the row above does.
         r.query = " \t";
         r.required = {"a"};
       }),
       std::nullopt},
      {"query of 8192 bytes", with([](ContextRequest& r) { r.query = std::string(8187, ' ') + "alpha"; }),
       std::nullopt},
      {"query of 8193 bytes, mostly blank", with([](ContextRequest& r) {
         // 8188 spaces and the 5 bytes of "alpha" make 8193. The length is taken before any
         // trimming, and the required id does not excuse it. The row above has 8187 + 5 = 8192 and
         // passes.
         r.query = std::string(8188, ' ') + "alpha";
         r.required = {"a"};
       }),
       WorkerError::kInvalidInput},
      {"reserve equal to max", with([](ContextRequest& r) { r.reserve_tokens = r.max_tokens; }),
       WorkerError::kInvalidInput},
      {"budget of 1", with([](ContextRequest& r) { r.reserve_tokens = r.max_tokens - 1; }), std::nullopt},
      {"max_tokens at its bound", with([](ContextRequest& r) { r.max_tokens = 16777216; }), std::nullopt},
      {"max_tokens over it", with([](ContextRequest& r) { r.max_tokens = 16777217; }), WorkerError::kInvalidInput},
      {"max_candidates 0", with([](ContextRequest& r) { r.max_candidates = 0; }), WorkerError::kInvalidInput},
      {"max_candidates 4097", with([](ContextRequest& r) { r.max_candidates = 4097; }), WorkerError::kInvalidInput},
      {"max_candidates 4096", with([](ContextRequest& r) { r.max_candidates = 4096; }), std::nullopt},
      {"max_blocks 0", with([](ContextRequest& r) { r.max_blocks = 0; }), WorkerError::kInvalidInput},
      {"max_blocks over max_candidates (the default 16 over 15)",
       with([](ContextRequest& r) { r.max_candidates = 15; }), WorkerError::kInvalidInput},
      {"max_blocks equal to max_candidates", with([](ContextRequest& r) {
         // Both must change here: with max_blocks left at its default of 16, a max_candidates of 3
         // would be refused, as 15 is in the row above.
         r.max_candidates = 3;
         r.max_blocks = 3;
       }),
       std::nullopt},
      {"more required ids than max_candidates", with([](ContextRequest& r) {
         // max_blocks goes down to 1 to stay within max_candidates, so the three ids against a
         // limit of 2 are the one rule broken.
         r.max_candidates = 2;
         r.max_blocks = 1;
         r.required = {"a", "b", "c"};
       }),
       WorkerError::kInvalidInput},
      {"more semantic candidates than max_candidates", with([](ContextRequest& r) {
         // The three ids differ because a repeated semantic id is refused on its own, as the next
         // row shows.
         r.max_candidates = 2;
         r.max_blocks = 1;
         r.semantic_candidates = {"a", "b", "c"};
       }),
       WorkerError::kInvalidInput},
      {"a semantic id twice", with([](ContextRequest& r) { r.semantic_candidates = {"a", "b", "a"}; }),
       WorkerError::kInvalidInput},
      {"graph_depth 8", with([](ContextRequest& r) { r.graph_depth = 8; }), std::nullopt},
      {"graph_depth 9", with([](ContextRequest& r) { r.graph_depth = 9; }), WorkerError::kInvalidInput},
      {"evidence_per_term 0", with([](ContextRequest& r) { r.evidence_per_term = 0; }), WorkerError::kInvalidInput},
      {"evidence_per_term 5", with([](ContextRequest& r) { r.evidence_per_term = 5; }), WorkerError::kInvalidInput},
      {"evidence_per_term 4", with([](ContextRequest& r) { r.evidence_per_term = 4; }), std::nullopt},
      {"empty policy revision", with([](ContextRequest& r) { r.policy_revision = ""; }), WorkerError::kInvalidInput},
      {"policy revision of 256 bytes", with([](ContextRequest& r) { r.policy_revision = std::string(256, 'p'); }),
       std::nullopt},
      {"policy revision of 257 bytes", with([](ContextRequest& r) { r.policy_revision = std::string(257, 'p'); }),
       WorkerError::kInvalidInput},
      {"65 terms", with([&](ContextRequest& r) { r.query = terms65; }), WorkerError::kLimitExceeded},
      {"65 terms and a broken bound: the bound is checked first", with([&](ContextRequest& r) {
         // Two rules are broken and they answer with different errors: the terms alone give
         // kLimitExceeded, the empty revision kInvalidInput. Getting the second shows which check
         // ran first, so moving the term count ahead of the bounds fails here.
         r.query = terms65;
         r.policy_revision = "";
       }),
       WorkerError::kInvalidInput},
  };
  for (const Case& c : cases) {
    auto checked = CheckContextRequest(c.request);
    if (c.error) {
      // A failed ASSERT ends the whole test, so error() is not read from a request that passed,
      // but the rows after it do not run either.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(checked) << c.name;
      // The budget is what max_tokens leaves after the reserve: 4096 - 0 = 4096 for a row that
      // keeps the defaults, and 4096 - 4095 = 1 for "budget of 1".
      EXPECT_EQ(checked->budget, c.request.max_tokens - c.request.reserve_tokens) << c.name;
    }
  }
}

// --- Canonical request JSON and its digest ---------------------------------------

TEST(RequestJson, CanonicalJsonAndDigest) {
  ContextRequest r;
  r.query = "find \"x\"\n";
  r.required = {"a", "b"};
  // Deliberately not in sorted order: the JSON below must keep "z" before "a", because the order
  // of this list is part of the request.
  r.semantic_candidates = {"z", "a"};
  std::string json;
  WriteContextRequestJson(r, json);
  EXPECT_EQ(json,
            R"({"query":"find \"x\"\n","max_tokens":4096,"reserve_tokens":0,"required":["a","b"],"allowed":null,)"
            R"("semantic_candidates":["z","a"],"policy_revision":"local-owner.v1","max_candidates":256,)"
            R"("max_blocks":16,"graph_depth":2,"evidence_per_term":1,"excerpt_mode":"full"})");
  // SHA-256 over the tag, a zero byte and the JSON, worked out apart.
  auto id = ExplanationRequestDigest(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "db8dcec5b797868678987c9505eb1503bc48bdd67b45f00158e691cee6e91680");
  // An allowed set that is present but empty differs from none at all. None is written as null,
  // and the two requests must not share a digest.
  ContextRequest empty_allowed = r;
  empty_allowed.allowed = TextSet{};
  EXPECT_EQ(*ExplanationRequestDigest(empty_allowed),
            "5221503abed17d47d33d64b24402d04acbe89c855915072b01b65a52bd14d1f4");
  // The same two ids in the other order give another digest, so sorting this list before writing
  // would break it.
  ContextRequest swapped = r;
  swapped.semantic_candidates = {"a", "z"};
  EXPECT_EQ(*ExplanationRequestDigest(swapped), "af70ee6b064e3caa17944027c2f9bdae8697b927947a210d481c20ede0b21b3a");

  // Every class of escape, and the bytes written as they stand.
  ContextRequest escaped;
  // The length of 15 is given because the last byte is zero, and a string built from the bare
  // literal would stop before it.
  escaped.query = std::string("\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\"\\ \0", 15);
  json.clear();
  WriteContextRequestJson(escaped, json);
  const std::string head = "{\"query\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\\\"\\\\ \\u0000\",\"max_tokens\"";
  EXPECT_EQ(json.substr(0, head.size()), head);

  // The numbers are changed from their defaults and differ from one another, so a field written
  // from the wrong member shows up. The two id lists stay empty and must come out as [], not null.
  ContextRequest other;
  other.query = "q";
  other.max_tokens = 100;
  other.reserve_tokens = 5;
  other.allowed = TextSet{"b"};
  other.policy_revision = "p";
  other.max_candidates = 7;
  other.max_blocks = 3;
  other.graph_depth = 0;
  other.evidence_per_term = 4;
  other.excerpt_mode = ExcerptMode::kQueryWindows;
  json.clear();
  WriteContextRequestJson(other, json);
  EXPECT_EQ(json,
            R"({"query":"q","max_tokens":100,"reserve_tokens":5,"required":[],"allowed":["b"],)"
            R"("semantic_candidates":[],"policy_revision":"p","max_candidates":7,"max_blocks":3,)"
            R"("graph_depth":0,"evidence_per_term":4,"excerpt_mode":"query_windows"})");
}

}  // namespace
}  // namespace morix
