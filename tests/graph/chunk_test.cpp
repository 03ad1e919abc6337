// Line chunking: windows with overlaps, cuts at chosen lines, and the
// order of their checks.
#include "graph/chunk.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morix {
namespace {

// Cuts small documents into chunks by fixed windows, by a plan of spans and at chosen lines, and
// compares each result piece by piece. Doc builds the input, and ExpectChunks checks the id, text,
// start line and source of each chunk. A chunk's id is the document's id, ":L" and the number of
// its first line, counted from the document's own start_line. The two cutters rank refusals
// differently: ChunkDocument reports invalid input before limits, ChunkDocumentAtLines the
// reverse, and inputs that break both kinds of rule pin this down.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The parameters are ordered by how often tests set them, not as in Document, where id and source
// come before the text; swapped strings would still compile.
Document Doc(std::string text, uint64_t start_line = 1, std::string id = "doc", std::string source = "src") {
  return Document{std::move(id), std::move(source), std::move(text), start_line};
}

struct Expected {
  std::string id;
  std::string text;
  uint64_t start_line;
};

void ExpectChunks(const Result<std::vector<Document>>& got, const std::vector<Expected>& want,
                  const std::string& source = "src") {
  ASSERT_TRUE(got);
  // Equal sizes are required before the loop, which indexes the result by the expected list. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].id, want[i].id) << i;
    EXPECT_EQ((*got)[i].text, want[i].text) << i;
    EXPECT_EQ((*got)[i].start_line, want[i].start_line) << i;
    EXPECT_EQ((*got)[i].source, source) << i;
  }
}

// Seven lines of three bytes each, 21 in all, so byte offsets are easy to work out from line
// numbers.
const std::string kSeven = "l1\nl2\nl3\nl4\nl5\nl6\nl7\n";

TEST(ChunkDocumentTest, WindowsAndOverlap) {
  ExpectChunks(ChunkDocument(Doc(kSeven), 3, 1), {{"doc:L1", "l1\nl2\nl3\n", 1},
                                                  {"doc:L3", "l3\nl4\nl5\n", 3},
                                                  {"doc:L5", "l5\nl6\nl7\n", 5}});
  ExpectChunks(ChunkDocument(Doc(kSeven), 3, 0), {{"doc:L1", "l1\nl2\nl3\n", 1},
                                                  {"doc:L4", "l4\nl5\nl6\n", 4},
                                                  {"doc:L7", "l7\n", 7}});
  // Start line 41: ids and start lines follow the document's numbering.
  ExpectChunks(ChunkDocument(Doc("a\r\nb\r\nc", 41), 2, 1), {{"doc:L41", "a\r\nb\r\n", 41}, {"doc:L42", "b\r\nc", 42}});
}

TEST(ChunkDocumentTest, OneWindowIsTheDocument) {
  ExpectChunks(ChunkDocument(Doc("a\nb\nc\nd"), 10, 0), {{"doc:L1", "a\nb\nc\nd", 1}});
  // The step here is 1 and the window is as large as the type allows, so adding max_lines to a
  // nonzero line index would wrap around.
  ExpectChunks(ChunkDocument(Doc("a\nb", 1), kMax, kMax - 1), {{"doc:L1", "a\nb", 1}});
}

TEST(ChunkDocumentTest, BlankWindowsAreSkipped) {
  ExpectChunks(ChunkDocument(Doc("a\n\n\n\nb"), 2, 0), {{"doc:L1", "a\n\n", 1}, {"doc:L5", "b", 5}});
  ExpectChunks(ChunkDocument(Doc("x\n \t\n\xe3\x80\x80\ny\n"), 1, 0), {{"doc:L1", "x\n", 1}, {"doc:L4", "y\n", 4}});
}

TEST(ChunkDocumentTest, InvalidInputBeforeLimits) {
  // One byte too long and blank as well, so it breaks both kinds of rule and shows which one is
  // reported.
  const std::string huge_blank(kMaxChunkTextBytes + 1, ' ');
  struct Case {
    const char* name;
    Document doc;
    uint64_t max_lines, overlap;
    WorkerError error;
  };
  const Case cases[] = {
      {"overlap equal to max_lines", Doc("a"), 3, 3, WorkerError::kInvalidInput},
      {"max_lines 0", Doc("a"), 0, 0, WorkerError::kInvalidInput},
      {"id of 101 bytes", Doc("a", 1, std::string(101, 'i')), 3, 0, WorkerError::kInvalidInput},
      {"id with a space", Doc("a", 1, "a b"), 3, 0, WorkerError::kInvalidInput},
      {"start_line 0", Doc("a", 0), 3, 0, WorkerError::kInvalidInput},
      {"blank text", Doc(" \n\t"), 3, 0, WorkerError::kInvalidInput},
      {"blank text over 16 MiB", Doc(huge_blank), 3, 0, WorkerError::kInvalidInput},
      {"text over 16 MiB", Doc(std::string(kMaxChunkTextBytes, 'x') + "y"), 3, 0, WorkerError::kLimitExceeded},
  };
  for (const auto& c : cases) {
    auto r = ChunkDocument(c.doc, c.max_lines, c.overlap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // An id of 100 bytes is the longest accepted. With ":L" and a line number of up to 20 digits a
  // chunk id reaches at most 122 bytes, within the 128 that IsIdentifier allows.
  EXPECT_TRUE(ChunkDocument(Doc("a", 1, std::string(100, 'i')), 3, 0));
  // The source is copied untested.
  ExpectChunks(ChunkDocument(Doc("a", 1, "doc", ""), 3, 0), {{"doc:L1", "a", 1}}, "");
}

TEST(ChunkDocumentTest, LargestText) {
  std::string text(kMaxChunkTextBytes, 'x');
  // A line feed at 99, 199 and so on makes lines of 100 bytes, so a window of 4096 lines holds
  // 409600 bytes and the text gives 41 chunks, far below the limit on their count.
  for (size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
  auto r = ChunkDocument(Doc(text), 4096, 0);
  ASSERT_TRUE(r);
  std::string joined;
  // With no overlap and no blank window, the chunks joined in order must give back the exact text.
  for (const Document& d : *r) joined += d.text;
  EXPECT_EQ(joined, text);
}

TEST(ChunkDocumentTest, ChunkCount) {
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "x\n";
  auto ok = ChunkDocument(Doc(text), 1, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4096u);
  EXPECT_EQ(ok->back().id, "doc:L4096");
  // Blank windows do not count toward the limit.
  EXPECT_TRUE(ChunkDocument(Doc(text + "\n\n\n"), 1, 0));
  EXPECT_EQ(ChunkDocument(Doc(text + "y"), 1, 0).error(), WorkerError::kLimitExceeded);
}

TEST(ChunkDocumentTest, LastLineNumber) {
  ExpectChunks(ChunkDocument(Doc("x", kMax), 1, 0), {{"doc:L18446744073709551615", "x", kMax}});
  // The second line would need the number after the largest 64-bit value, so the call is refused
  // instead of wrapping to 0.
  EXPECT_EQ(ChunkDocument(Doc("x\ny", kMax), 1, 0).error(), WorkerError::kLimitExceeded);
  // A later window that is blank makes no chunk, so its number never matters.
  ExpectChunks(ChunkDocument(Doc("x\n  ", kMax), 1, 0), {{"doc:L18446744073709551615", "x\n", kMax}});
}

TEST(ChunkDocumentTest, PlanMatchesChunks) {
  auto plan = PlanChunks(Doc(kSeven, 5), 3, 1);
  ASSERT_TRUE(plan);
  // A span holds byte offset, byte length and first line. A step of two lines is 6 bytes, which
  // gives offsets 0, 6 and 12, and each window of three lines is 9 bytes long.
  EXPECT_EQ(*plan, (std::vector<ChunkSpan>{{0, 9, 5}, {6, 9, 7}, {12, 9, 9}}));
  auto chunks = ChunkDocument(Doc(kSeven, 5), 3, 1);
  ASSERT_TRUE(chunks);
  // The spans carry no text, so MaterializeChunks must get a document with the same content as the
  // one that was planned.
  EXPECT_EQ(MaterializeChunks(Doc(kSeven, 5), *plan), *chunks);
}

TEST(ChunkDocumentAtLinesTest, Cuts) {
  const std::string five = "l1\nl2\nl3\nl4\nl5";
  const std::vector<uint64_t> three = {3};
  // A start names the line that opens a new piece; the first piece begins at start_line without
  // being listed.
  ExpectChunks(ChunkDocumentAtLines(Doc(five), three), {{"doc:L1", "l1\nl2\n", 1}, {"doc:L3", "l3\nl4\nl5", 3}});
  ExpectChunks(ChunkDocumentAtLines(Doc(five, 7), {}), {{"doc:L7", five, 7}});
  // Starts use the document's numbering: with the first line at 10, the numbers 11, 12 and 14 are
  // its second, third and fifth lines.
  const std::vector<uint64_t> many = {11, 12, 14};
  ExpectChunks(ChunkDocumentAtLines(Doc(five, 10), many), {{"doc:L10", "l1\n", 10},
                                                           {"doc:L11", "l2\n", 11},
                                                           {"doc:L12", "l3\nl4\n", 12},
                                                           {"doc:L14", "l5", 14}});
}

// Chosen cuts are stricter than windows: a blank piece is refused, not skipped, and the source
// must not be empty or contain a line feed.
TEST(ChunkDocumentAtLinesTest, Refusals) {
  const std::string five = "l1\nl2\nl3\nl4\nl5";
  struct Case {
    const char* name;
    Document doc;
    std::vector<uint64_t> starts;
    WorkerError error;
  };
  const Case cases[] = {
      {"start equal to start_line", Doc(five), {1}, WorkerError::kInvalidInput},
      {"start repeated", Doc(five), {3, 3}, WorkerError::kInvalidInput},
      {"starts decreasing", Doc(five), {4, 3}, WorkerError::kInvalidInput},
      {"start past the text", Doc(five), {6}, WorkerError::kInvalidInput},
      {"blank piece", Doc("l1\n  \n\t\nl4"), {2, 4}, WorkerError::kInvalidInput},
      {"empty source", Doc(five, 1, "doc", ""), {}, WorkerError::kInvalidInput},
      {"source with a line feed", Doc(five, 1, "doc", "a\nb"), {}, WorkerError::kInvalidInput},
      {"id of 101 bytes", Doc(five, 1, std::string(101, 'i')), {}, WorkerError::kInvalidInput},
      {"start_line 0", Doc(five, 0), {}, WorkerError::kInvalidInput},
      {"blank text", Doc(" \n "), {}, WorkerError::kInvalidInput},
      // The two limits come first, before every other test.
      {"blank text over 16 MiB", Doc(std::string(kMaxChunkTextBytes + 1, ' '), 0, ""), {}, WorkerError::kLimitExceeded},
      {"4096 starts", Doc(five, 0, ""), std::vector<uint64_t>(4096, 0), WorkerError::kLimitExceeded},
      {"two lines from the last number", Doc("x\ny", kMax), {}, WorkerError::kLimitExceeded},
  };
  for (const auto& c : cases) {
    auto r = ChunkDocumentAtLines(c.doc, c.starts);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The largest number is fine for a single line, since no later line has to be numbered.
  ExpectChunks(ChunkDocumentAtLines(Doc("x", kMax), {}), {{"doc:L18446744073709551615", "x", kMax}});
  EXPECT_TRUE(ChunkDocumentAtLines(Doc(std::string(kMaxChunkTextBytes, 'x')), {}));
}

TEST(ChunkDocumentAtLinesTest, ManyStartsRejoin) {
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "line " + std::to_string(i) + "\r\n";
  std::vector<uint64_t> starts;
  // The first piece needs no start, so 4095 starts make 4096 pieces, the most allowed.
  for (uint64_t n = 2; n <= 4096; ++n) starts.push_back(n);
  ASSERT_EQ(starts.size(), 4095u);
  auto r = ChunkDocumentAtLines(Doc(text), starts);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4096u);
  std::string joined;
  for (const Document& d : *r) joined += d.text;
  EXPECT_EQ(joined, text);
  EXPECT_EQ((*r)[4095].id, "doc:L4096");
  EXPECT_EQ((*r)[4095].text, "line 4095\r\n");
}

}  // namespace
}  // namespace morix
