// The hand-tuned writers of the snapshot payload and the rendered lines,
// byte for byte against the table-driven writers of the same records, over
// texts that exercise every escape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"
#include "common/fields.h"
#include "common/json_writer.h"
#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using testing::Cite;
using testing::Hex;

// Every escape class, bytes kept raw included, and long lines.
const std::vector<std::string> kTexts = {
    "x",
    "a\"b\\c/d",
    std::string("\b\t\n\f\r\x01\x1f\x7f", 8),
    "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
    std::string(5000, 'y') + "\n" + std::string(70, '"'),
};

// Builds one block per entry of kTexts, so each escape class is seen in a block's text and, cut
// short, in a citation's source. The tests below share these blocks.
std::vector<EvidenceBlock> Blocks() {
  std::vector<EvidenceBlock> blocks;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    // The cut counts bytes, not characters. The multibyte text is only 9 bytes long, so it stays
    // whole, while the last text is cut to 40 letters.
    std::vector<Citation> cites = {Cite("n" + std::to_string(i), kTexts[i].substr(0, 40), 'a', 1, 2)};
    // Blocks 1 and 3 get a second citation, so lists of one and of two are both written. Its line
    // numbers are 2^64 - 1, the longest a uint64_t can print at 20 digits.
    if (i % 2 == 1) cites.push_back(Cite("z\xc3\xa9", "s\"rc", 'b', 18446744073709551615u, 18446744073709551615u));
    blocks.push_back(EvidenceBlock{kTexts[i], cites});
  }
  return blocks;
}

TEST(HandWrittenCanonicalForms, EqualTheTableDrivenWriter) {
  for (const EvidenceBlock& block : Blocks()) {
    // Citations are compared alone before the whole block, so a mismatch in one shows apart from
    // the block around it.
    for (const Citation& c : block.citations) {
      std::string hand;
      WriteCitationJson(c, hand);
      EXPECT_EQ(hand, RecordJson<kCitationFields>(c));
    }
    std::string hand;
    WriteEvidenceBlockJson(block, hand);
    EXPECT_EQ(hand, RecordJson<kEvidenceBlockFields>(block));
  }
  // The values 1 to 12 all differ, so two swapped fields would change the bytes. The last case
  // puts the largest number first.
  for (const SelectionStats& s : {SelectionStats{}, SelectionStats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                  SelectionStats{18446744073709551615u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}) {
    std::string hand;
    WriteSelectionStatsJson(s, hand);
    EXPECT_EQ(hand, RecordJson<kSelectionStatsFields>(s));
  }
}

TEST(HandWrittenCanonicalForms, DigestsEqualTheTableDrivenPayloads) {
  const std::vector<EvidenceBlock> blocks = Blocks();
  for (const EvidenceBlock& block : blocks) {
    EXPECT_EQ(*EvidenceBlockDigest(block), *TaggedDigest(kEvidenceBlockTag, RecordJson<kEvidenceBlockFields>(block)));
  }
  const SelectionStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Zero, one and all five blocks cover the empty array, an array without separators and one with
  // them.
  for (size_t n : {size_t{0}, size_t{1}, blocks.size()}) {
    ContextSnapshot s{"", "d\"om", "p\n", "tok", 18446744073709551615u,
                      std::vector<EvidenceBlock>(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(n)), stats};
    std::string payload;
    JsonWriter w(payload);
    // The order of these calls is part of the digested bytes. The snapshot's first member is not
    // written.
    w.BeginArray().String(s.domain).String(s.policy_revision).String(s.tokenizer).U64(s.graph_revision);
    AsEvidenceBlocks::Write(w, s.blocks);
    WriteRecordJson<kSelectionStatsFields>(w, s.stats);
    w.EndArray();
    EXPECT_EQ(*ContextSnapshotDigest(s), *TaggedDigest(kContextSnapshotTag, payload)) << n << " blocks";
  }
}

// The rendered line as a value tree: the same bytes through the general
// writer, keys sorted.
std::string LineByValue(const EvidenceBlock& block) {
  Value sources = Value::Array();
  for (const Citation& c : block.citations) {
    // A source is an array of four values told apart by position alone. The citation's hash is
    // left out.
    Value one = Value::Array();
    one.Push(Value::String(c.node_id));
    one.Push(Value::String(c.source));
    one.Push(Value::U64(c.start_line));
    one.Push(Value::U64(c.end_line));
    sources.Push(std::move(one));
  }
  Value line = Value::Object();
  line.Set("text", Value::String(block.text));
  line.Set("sources", std::move(sources));
  return line.ToJson();
}

TEST(HandWrittenRenderedLines, EqualTheValueWriter) {
  const std::vector<EvidenceBlock> blocks = Blocks();
  std::string expected;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string line;
    AppendEvidenceLine(line, blocks[i]);
    EXPECT_EQ(line, LineByValue(blocks[i]));
    // Line feeds go only between lines: five blocks give four, with none at the end.
    if (i > 0) expected += '\n';
    expected += LineByValue(blocks[i]);
  }
  EXPECT_EQ(RenderEvidenceText(blocks), expected);
}

}  // namespace
}  // namespace morix
