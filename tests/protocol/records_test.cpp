// Every shared record's table read back what its canonical writer wrote:
// the reader and the writers run from one table, so a codec that writes a
// form it does not read (or the reverse) shows up here.
#include <gtest/gtest.h>

#include <concepts>
#include <string>

#include "common/records.h"
#include "protocol/reader.h"

namespace morix::protocol {
namespace {

// Writes the record, parses and reads the text into a fresh record, then writes that one again.
// The table is a template argument, so writer and reader are certain to use the same one. A failed
// ASSERT leaves only this function, so the caller goes on to its next record.
template <const auto& Table, class R>
void ExpectRoundTrip(const R& record) {
  const std::string json = RecordJson<Table>(record);
  PaddedBuffer buf;
  buf.assign(json);
  JsonLine parser;
  auto root = parser.Parse(buf);
  ASSERT_TRUE(root) << json;
  R back{};
  ASSERT_TRUE(ReadRecord<Table>(*root, back)) << json;
  // Records without an equality operator skip this check and rely on the comparison of texts
  // below.
  if constexpr (std::equality_comparable<R>) {
    EXPECT_TRUE(back == record) << json;
  }
  // The second text must match the first byte for byte, so a value lost or altered in reading
  // shows up when it changes what is written.
  EXPECT_EQ(RecordJson<Table>(back), json);
}

// One repeated character per field makes 64-character values that are easy to tell apart, so
// swapped fields show in a failure message.
std::string Hex(char c) { return std::string(64, c); }

TEST(RecordTables, CanonicalFormsReadBack) {
  Citation c1{"n1", "src/a", Hex('a'), 1, 18446744073709551615u};
  // The quote, backslash, line feed and byte 1 must be escaped by the writer, since the parser
  // refuses raw control bytes inside strings.
  Citation c2{"n2", "s\"\\\n\x01", Hex('b'), 3, 4};
  EvidenceBlock block{"line one\nline \"two\"\t\xc3\xa9", {c1, c2}};
  SelectionStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ContextSnapshot snapshot{Hex('c'), "docs", "p.v1", "tok", 9, {block, block}, stats};
  // The sets are given without repeats, while the list z, y, z has to come back with its repeat
  // and its order.
  ContextRequest request{"q", 10, 1, {"a", "b"}, TextSet{"c"}, {"z", "y", "z"}, "p", 5, 4, 3, 2,
                         ExcerptMode::kQueryWindows};
  AnswerClaim claim{"t", {"a", "b"}, 65535};
  AnswerClaim unrated{"u", {}, std::nullopt};

  ExpectRoundTrip<kDocumentFields>(Document{"d", "s", "text\r\n", 18446744073709551615u});
  // Absent limits stand next to a 0 and the largest 64-bit value, so writing an absent limit as 0
  // would fail the comparison.
  ExpectRoundTrip<kLimitsFields>(Limits{1, std::nullopt, 3, std::nullopt, 5, 0, 18446744073709551615u});
  ExpectRoundTrip<kContextRequestFields>(request);
  ExpectRoundTrip<kContextRequestFields>(ContextRequest{});
  ExpectRoundTrip<kCitationFields>(c2);
  ExpectRoundTrip<kEvidenceBlockFields>(block);
  ExpectRoundTrip<kSelectionStatsFields>(stats);
  ExpectRoundTrip<kContextSnapshotFields>(snapshot);
  ExpectRoundTrip<kContextPromptFields>(
      ContextPrompt{"schema", Hex('d'), Hex('c'), "tok", "rendered", 7, 8, {{"c1", {c1}}, {"c2", {c1, c2}}}});
  ExpectRoundTrip<kContextDeltaFields>(ContextDelta{Hex('e'), Hex('f'), 3, stats, {Hex('1'), Hex('2')}, {block}});
  ExpectRoundTrip<kContextViewHandleFields>(ContextViewHandle{"v", 18446744073709551615u});
  ContextView view;
  view.id = Hex('9');
  view.view = ContextViewHandle{"v", 2};
  view.request = request;
  view.scope_id = Hex('8');
  view.snapshot = snapshot;
  ExpectRoundTrip<kContextViewFields>(view);
  ExpectRoundTrip<kContextViewSpecFields>(ContextViewSpec{"v", {"a", "b"}, {"b"}, "p"});
  ExpectRoundTrip<kAnswerClaimFields>(claim);
  ExpectRoundTrip<kAnswerDraftFields>(AnswerDraft{Hex('c'), {claim, unrated}, false});
  ExpectRoundTrip<kAnswerDraftFields>(AnswerDraft{Hex('c'), {}, true});
  ExpectRoundTrip<kClaimReviewFields>(ClaimReview{"k", ClaimVerdict::kUnsupported, {"x", "y"}});
  ExpectRoundTrip<kAnswerPolicyFields>(AnswerPolicy{4, 65535});
}

}  // namespace
}  // namespace morix::protocol
