// Prompt rendering, its digest, verification and citation lookup. Expected
// prompt text and digest payloads are spelled out by hand.
#include "prompt/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/digest.h"
#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using testing::Cite;
using testing::Counting;
using testing::Hex;
using testing::Seal;

// Writes a citation with its keys in the order the digest payload uses: node_id, source,
// document_digest, start_line, end_line. Strings are pasted in without escaping, so use it only
// for citations free of quotes, backslashes and control characters, as those of PromptBlocks are.
std::string CanonicalCitation(const Citation& c) {
  return "{\"node_id\":\"" + c.node_id + "\",\"source\":\"" + c.source + "\",\"document_digest\":\"" +
         c.document_digest + "\",\"start_line\":" + std::to_string(c.start_line) +
         ",\"end_line\":" + std::to_string(c.end_line) + "}";
}

// The same five fields with keys in byte order, which is how ContextPromptToValue prints them. It
// escapes nothing either.
std::string SortedCitation(const Citation& c) {
  return "{\"document_digest\":\"" + c.document_digest + "\",\"end_line\":" + std::to_string(c.end_line) +
         ",\"node_id\":\"" + c.node_id + "\",\"source\":\"" + c.source +
         "\",\"start_line\":" + std::to_string(c.start_line) + "}";
}

// Applies f to each citation and puts a comma before every item but the first, so an empty list
// gives "[]". Passing f lets the payload test and the sorted-key test share the joining.
template <class F>
std::string JoinList(const std::vector<Citation>& list, F f) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += f(list[i]);
  }
  return out + "]";
}

// Block 1 cites two ranges of one source; block 2 cites one range of
// "shared.md" from two documents (one triple) and lines 9 and 10 of "b.md"
// (numeric order).
std::vector<EvidenceBlock> PromptBlocks() {
  // The later range comes first on purpose: kLine1 expects 10-14 before 20-22, so the order given
  // here must not reach the rendered line.
  auto b1 = NewEvidenceBlock("first\nline", {Cite("a", "src/a.md", 'a', 20, 22), Cite("a", "src/a.md", 'a', 10, 14)});
  // The quotes and backslash force escapes in the rendered line. For b.md, comparing line numbers
  // as text would put "10" before "9"; kLine2 expects 9-12 first.
  auto b2 = NewEvidenceBlock("say \"hi\" \\o/", {Cite("b", "shared.md", 'b', 9, 9), Cite("a", "shared.md", 'a', 9, 9),
                                                  Cite("b", "b.md", 'b', 10, 10), Cite("b", "b.md", 'b', 9, 12)});
  EXPECT_TRUE(b1.ok() && b2.ok());
  return {*b1, *b2};
}

// Each source is a triple of source, start line and end line. Node ids and document digests do not
// appear in the rendered text, which is why two documents can share one triple.
const char kLine1[] = R"({"cite":"c1","sources":[["src/a.md",10,14],["src/a.md",20,22]],"text":"first\nline"})";
const char kLine2[] =
    R"({"cite":"c2","sources":[["b.md",9,12],["b.md",10,10],["shared.md",9,9]],"text":"say \"hi\" \\o/"})";
// Both lines again as one JSON string.
const char kRenderedJson[] =
    R"("{\"cite\":\"c1\",\"sources\":[[\"src/a.md\",10,14],[\"src/a.md\",20,22]],\"text\":\"first\\nline\"}\n)"
    R"({\"cite\":\"c2\",\"sources\":[[\"b.md\",9,12],[\"b.md\",10,10],[\"shared.md\",9,9]],)"
    R"(\"text\":\"say \\\"hi\\\" \\\\o/\"}")";

class PromptTest : public ::testing::Test {
 protected:
  // Seal takes the cache out of counting_, so counting_ must already be built when this
  // initializer runs.
  PromptTest() : snapshot_(Seal(PromptBlocks(), *counting_.cache)) {}

  // One line feed between the lines and none after the last.
  std::string rendered() const { return std::string(kLine1) + "\n" + kLine2; }
  // Counts the joined text as a whole, line feed included, so rendered_tokens must account for the
  // separator as well as for the two lines.
  uint64_t tokens() const { return counting_.cache->CountUncached(rendered()); }
  // A failed render is recorded as a test failure and yields an empty prompt, so the failed result
  // is never dereferenced.
  ContextPrompt Render(uint64_t max_tokens = 1000) {
    auto p = RenderPrompt(snapshot_, max_tokens, counting_.lines);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : ContextPrompt{};
  }

  // Must stay declared before snapshot_: members are initialized in declaration order, whatever
  // the constructor's list says.
  Counting counting_;
  ContextSnapshot snapshot_;
};

TEST_F(PromptTest, RendersLinesCitationsCountAndDigest) {
  ContextPrompt p = Render(1000);
  // Two blocks, two calls to the counter.
  EXPECT_EQ(counting_.calls(), 2u);
  EXPECT_EQ(p.schema, "morix.context-prompt.v1");
  EXPECT_EQ(p.snapshot_id, snapshot_.id);
  EXPECT_EQ(p.tokenizer, kTokenizerId);
  EXPECT_EQ(p.rendered, rendered());
  EXPECT_EQ(p.rendered_tokens, tokens());
  EXPECT_EQ(p.max_tokens, 1000u);
  ASSERT_EQ(p.citations.size(), 2u);
  // The label keeps both documents' citations of the shared range.
  EXPECT_EQ(p.citations.at("c1"), snapshot_.blocks[0].citations);
  EXPECT_EQ(p.citations.at("c2"), snapshot_.blocks[1].citations);
  EXPECT_EQ(p.citations.at("c2").size(), 4u);

  // The id key stays in the payload with an empty string, because the id is the digest of this
  // very text and cannot contain itself.
  std::string payload = R"({"schema":"morix.context-prompt.v1","id":"","snapshot_id":")" + snapshot_.id +
                        R"(","tokenizer":")" + std::string(kTokenizerId) + R"(","rendered":)" + kRenderedJson +
                        R"(,"rendered_tokens":)" + std::to_string(tokens()) + R"(,"max_tokens":1000,"citations":{"c1":)" +
                        JoinList(snapshot_.blocks[0].citations, CanonicalCitation) +
                        R"(,"c2":)" + JoinList(snapshot_.blocks[1].citations, CanonicalCitation) + "}}";
  auto expected_id = TaggedDigest("morix.context-prompt.v1", payload);
  ASSERT_TRUE(expected_id.ok());
  EXPECT_EQ(p.id, *expected_id);
  // Here p.id is already filled in, yet the digest comes out the same: the current id has no
  // influence on it.
  EXPECT_EQ(*ContextPromptDigest(p), p.id);
}

// The hand-written digest payload is the table-driven canonical prompt with
// its id left empty, also for labels and citations that need escapes.
TEST_F(PromptTest, DigestPayloadIsTheCanonicalPromptWithoutItsId) {
  ContextPrompt p = Render(1000);
  // Puts a quote and a line feed in the label, a control byte in the node id, a backslash in the
  // source, and 2^64 - 1, the largest uint64_t, in the end line.
  p.citations["c\"3\n"] = {Cite("n\x01", "s\\rc", 'c', 1, 18446744073709551615u)};
  // A label with an empty list must be written too. It is added last but sorts ahead of "c1".
  p.citations["c0"] = {};
  ContextPrompt without_id = p;
  without_id.id.clear();
  EXPECT_EQ(*ContextPromptDigest(p), *TaggedDigest(kContextPromptTag, RecordJson<kContextPromptFields>(without_id)));
}

TEST_F(PromptTest, ValueHasSortedKeys) {
  ContextPrompt p = Render(1000);
  // Top-level keys run in byte order as well; "rendered" precedes "rendered_tokens" because a
  // prefix sorts before the longer string.
  std::string expected = R"({"citations":{"c1":)" + JoinList(p.citations.at("c1"), SortedCitation) +
                         R"(,"c2":)" + JoinList(p.citations.at("c2"), SortedCitation) + R"(},"id":")" + p.id +
                         R"(","max_tokens":1000,"rendered":)" + kRenderedJson +
                         R"(,"rendered_tokens":)" + std::to_string(tokens()) +
                         R"(,"schema":"morix.context-prompt.v1","snapshot_id":")" + snapshot_.id +
                         R"(","tokenizer":")" + std::string(kTokenizerId) + R"("})";
  EXPECT_EQ(ContextPromptToValue(p).ToJson(), expected);
  // A temporary argument must give the same JSON as the named prompt above.
  EXPECT_EQ(ContextPromptToValue(ContextPrompt(p)).ToJson(), expected);
}

TEST_F(PromptTest, MaxTokensBoundsAndBudget) {
  const uint64_t n = tokens();
  struct Case {
    uint64_t max_tokens;
    bool ok;
    WorkerError error;
  };
  // The accepted bounds end at 1000000 inclusive, and a budget equal to the count is enough while
  // one token less is not. In the rows with ok set to true the error is a filler that the loop
  // never reads.
  const Case cases[] = {
      {0, false, WorkerError::kInvalidInput},          {1000001, false, WorkerError::kInvalidInput},
      {1000000, true, WorkerError::kInvalidInput},     {n, true, WorkerError::kInvalidInput},
      {n - 1, false, WorkerError::kBudgetUnsatisfiable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_tokens);
    auto p = RenderPrompt(snapshot_, c.max_tokens, counting_.lines);
    EXPECT_EQ(p.ok(), c.ok);
    if (!p.ok()) {
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // The snapshot's fault comes before the bound.
  ContextSnapshot broken = snapshot_;
  // The document count now disagrees with the blocks. A bound of 0 alone would give kInvalidInput,
  // so kIntegrity shows which check comes first.
  broken.stats.documents += 1;
  EXPECT_EQ(RenderPrompt(broken, 0, counting_.lines).error(), WorkerError::kIntegrity);
}

TEST(RenderPrompt, EmptySnapshot) {
  Counting counting;
  ContextSnapshot empty = Seal({}, *counting.cache, 0);
  // The smallest and largest accepted bounds. Zero tokens fit even a budget of 1.
  for (uint64_t max_tokens : {uint64_t{1}, uint64_t{1000000}}) {
    auto p = RenderPrompt(empty, max_tokens, counting.lines);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->rendered, "");
    EXPECT_EQ(p->rendered_tokens, 0u);
    EXPECT_TRUE(p->citations.empty());
    EXPECT_TRUE(VerifyPrompt(*p, empty, counting.lines).ok());
  }
}

// Ten or more blocks are needed for the two orders to differ: in byte order "c10" and "c11" fall
// between "c1" and "c2".
TEST(RenderPrompt, ElevenBlocksAreLabelledInBlockOrderAndMappedInByteOrder) {
  Counting counting;
  std::vector<EvidenceBlock> blocks;
  for (int i = 1; i <= 11; ++i) {
    // Every text holds a raw line feed, quotes and a backslash, so splitting the output at line
    // feeds gives eleven lines only if each text is escaped.
    blocks.push_back(EvidenceBlock{"text " + std::to_string(i) + "\n\"more\"\\",
                                   {Cite("n" + std::to_string(i), "s", 'a', 1, 1)}});
  }
  ContextSnapshot s = Seal(blocks, *counting.cache);
  auto p = RenderPrompt(s, 1000000, counting.lines);
  ASSERT_TRUE(p.ok());

  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t lf = p->rendered.find('\n', pos);
    // On the last line lf is npos; the length is then huge and substr clamps it to the end of the
    // text. The line is stored before the loop breaks, so it is not lost.
    lines.push_back(p->rendered.substr(pos, lf - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  ASSERT_EQ(lines.size(), 11u);  // escaped line feeds stay inside their line
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(lines[i - 1], "{\"cite\":\"c" + std::to_string(i) + "\",\"sources\":[[\"s\",1,1]],\"text\":\"text " +
                                std::to_string(i) + "\\n\\\"more\\\"\\\\\"}");
  }
  std::vector<std::string> labels;
  for (const auto& [label, list] : p->citations) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"c1", "c10", "c11", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}));
  // Label c10 is second in the map but still belongs to the tenth block, index 9.
  EXPECT_EQ(p->citations.at("c10"), blocks[9].citations);

  std::string json = ContextPromptToValue(*p).ToJson();
  // The closing quote and colon keep "c1" from matching inside "c10". The labels within the
  // rendered string have escaped quotes, so they do not match either.
  size_t c1 = json.find("\"c1\":"), c10 = json.find("\"c10\":"), c2 = json.find("\"c2\":");
  EXPECT_LT(c1, c10);
  EXPECT_LT(c10, c2);
}

TEST_F(PromptTest, VerifyAcceptsTheRenderedPrompt) {
  ContextPrompt p = Render(1000);
  uint64_t before = counting_.calls();
  EXPECT_TRUE(VerifyPrompt(p, snapshot_, counting_.lines).ok());
  // Verification counts both lines again instead of relying on the count stored in the prompt.
  EXPECT_EQ(counting_.calls(), before + 2);

  // Rendered for another budget, with its own id: genuine as well.
  ContextPrompt wider = Render(5000);
  EXPECT_TRUE(VerifyPrompt(wider, snapshot_, counting_.lines).ok());
}

// Each row changes one field of a rendered prompt.
TEST_F(PromptTest, VerifyTamperTable) {
  const ContextPrompt good = Render(1000);
  const uint64_t n = good.rendered_tokens;
  struct Case {
    const char* name;
    std::function<void(ContextPrompt&)> change;
    WorkerError error;
  };
  // Most rows leave the old id in place, so the digest no longer fits. A max_tokens of 0 or n - 1
  // is reported with its own error even though the id is stale too, while 1000000 and n are
  // acceptable budgets and fail as kIntegrity.
  const Case cases[] = {
      {"schema", [](ContextPrompt& p) { p.schema = "morix.context-prompt.v2"; }, WorkerError::kIntegrity},
      {"id", [](ContextPrompt& p) { p.id[0] = p.id[0] == 'a' ? 'b' : 'a'; }, WorkerError::kIntegrity},
      {"snapshot_id", [](ContextPrompt& p) { p.snapshot_id = Hex('0'); }, WorkerError::kBaseMismatch},
      {"tokenizer", [](ContextPrompt& p) { p.tokenizer = "cl100k_base"; }, WorkerError::kIntegrity},
      {"rendered", [](ContextPrompt& p) { p.rendered += " "; }, WorkerError::kIntegrity},
      {"rendered_tokens", [](ContextPrompt& p) { p.rendered_tokens += 1; }, WorkerError::kIntegrity},
      {"max_tokens above the count", [](ContextPrompt& p) { p.max_tokens = 1000000; }, WorkerError::kIntegrity},
      {"max_tokens at the count", [n](ContextPrompt& p) { p.max_tokens = n; }, WorkerError::kIntegrity},
      {"max_tokens below the count", [n](ContextPrompt& p) { p.max_tokens = n - 1; },
       WorkerError::kBudgetUnsatisfiable},
      {"max_tokens 0", [](ContextPrompt& p) { p.max_tokens = 0; }, WorkerError::kInvalidInput},
      {"citation end line", [](ContextPrompt& p) { p.citations["c1"][0].end_line += 1; }, WorkerError::kIntegrity},
      {"label renamed",
       [](ContextPrompt& p) {
         // Copy first, then erase: after the erase, operator[] would create an empty "c2" and c3
         // would get no citations.
         p.citations["c3"] = p.citations["c2"];
         p.citations.erase("c2");
       },
       WorkerError::kIntegrity},
      {"extra label", [](ContextPrompt& p) { p.citations["c3"] = p.citations["c1"]; }, WorkerError::kIntegrity},
      {"missing label", [](ContextPrompt& p) { p.citations.erase("c1"); }, WorkerError::kIntegrity},
      {"extra citation", [](ContextPrompt& p) { p.citations["c1"].push_back(p.citations["c1"][0]); },
       WorkerError::kIntegrity},
      {"citation dropped", [](ContextPrompt& p) { p.citations["c2"].pop_back(); }, WorkerError::kIntegrity},
      // What a repeated label leaves after reading: the later list wins.
      {"label given twice, other list last", [](ContextPrompt& p) { p.citations["c1"] = p.citations["c2"]; },
       WorkerError::kIntegrity},
      {"rendered changed with a fresh id",
       [](ContextPrompt& p) {
         // The id is recomputed after the change, so it matches the altered text. Only a
         // comparison with what the snapshot renders to can expose this row.
         p.rendered += " ";
         p.id = *ContextPromptDigest(p);
       },
       WorkerError::kIntegrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so changes do not add up.
    ContextPrompt p = good;
    c.change(p);
    Status s = VerifyPrompt(p, snapshot_, counting_.lines);
    // Stops the test here, since the error is read only from a failed status.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST_F(PromptTest, MismatchIsReportedBeforeTheSnapshotIsChecked) {
  ContextPrompt p = Render(1000);
  ContextSnapshot malformed = snapshot_;
  // The snapshot now has two faults, a wrong id and an empty domain, but the prompt's snapshot_id
  // no longer equals its id, and that is the error expected.
  malformed.id = "nonsense";
  malformed.domain.clear();
  uint64_t before = counting_.calls();
  EXPECT_EQ(VerifyPrompt(p, malformed, counting_.lines).error(), WorkerError::kBaseMismatch);
  // No counter calls at all: the ids are compared before any line is counted.
  EXPECT_EQ(counting_.calls(), before);
  // Same id, broken content: the snapshot's own fault.
  ContextSnapshot tampered = snapshot_;
  // The id is kept, so the comparison of ids passes and the altered text is what fails.
  tampered.blocks[0].text = "other";
  EXPECT_EQ(VerifyPrompt(p, tampered, counting_.lines).error(), WorkerError::kIntegrity);
}

TEST_F(PromptTest, ResolveEveryLabel) {
  ContextPrompt p = Render(1000);
  for (size_t i = 0; i < snapshot_.blocks.size(); ++i) {
    uint64_t before = counting_.calls();
    // Labels count from 1 and blocks from 0, so "c1" resolves to blocks[0].
    auto cited = ResolvePromptCitation(snapshot_, p, "c" + std::to_string(i + 1), counting_.lines);
    ASSERT_TRUE(cited.ok());
    EXPECT_EQ(*cited, snapshot_.blocks[i].citations);
    // Resolving a single label costs two calls, as many as verifying the whole prompt.
    EXPECT_EQ(counting_.calls(), before + 2);
  }
  // Labels match exactly: no zero, capital, leading zero, number past the last block, empty string
  // or trailing space.
  for (const char* reference : {"c0", "C1", "c01", "c3", "", "c1 "}) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(ResolvePromptCitation(snapshot_, p, reference, counting_.lines).error(), WorkerError::kInvalidInput);
  }
  ContextPrompt tampered = p;
  // The label c1 exists, so the error comes from the prompt: a prompt that fails verification
  // resolves nothing.
  tampered.rendered_tokens += 1;
  EXPECT_EQ(ResolvePromptCitation(snapshot_, tampered, "c1", counting_.lines).error(), WorkerError::kIntegrity);
}

}  // namespace
}  // namespace morix
