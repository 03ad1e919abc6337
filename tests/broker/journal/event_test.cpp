/*
 * Tests of journal events: their canonical JSON, the rules an event must meet to be encoded, the
 * digest that chains entries, and the reader. Ev and R build events and revisions that share one
 * epoch unless a case asks for another. EncodeEvent enforces the rules and the size limit, while
 * ReadEvent checks shape and version text and lets through events that could not be encoded. A
 * stored event is therefore known to be canonical just when it encodes back to the same bytes.
 */
#include "broker/journal/event.h"

#include <gtest/gtest.h>

#include "common/digest.h"

namespace morix::journal {
namespace {

using broker::RevisionMap;
using broker::SourceRevision;
using runtime::BrokerError;

const std::string kE(64, 'e');
const std::string kF(64, 'f');

// The epoch comes last so that it can default to kE, the epoch R uses too; an event and its
// revisions then agree unless a case sets them apart.
Event Ev(EventOperation op, RevisionMap expected, RevisionMap resulting, std::string epoch = kE) {
  return Event{op, std::move(epoch), std::move(expected), std::move(resulting)};
}
SourceRevision R(uint64_t v, const std::string& epoch = kE) { return SourceRevision{epoch, v}; }

TEST(EncodeEvent, StartEventsHaveTheirFixedLengths) {
  auto init = EncodeEvent(Ev(EventOperation::kInitialize, {}, {}));
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, "{\"operation\":\"initialize\",\"epoch\":\"" + kE + "\",\"expected\":{},\"resulting\":{}}");
  EXPECT_EQ(init->size(), 130u);
  auto resume = EncodeEvent(Ev(EventOperation::kResume, {}, {}));
  ASSERT_TRUE(resume);
  // The two texts differ in the operation name alone, and "resume" is 4 letters shorter than
  // "initialize": 130 - 4 = 126.
  EXPECT_EQ(resume->size(), 126u);
}

TEST(EncodeEvent, MapsInByteOrderWithVersionsAsStrings) {
  // "B" sorts before "a"; a quotation mark and a backslash are escaped.
  RevisionMap expected = {{"a", R(7)}, {"B\"\\", R(0)}};
  RevisionMap resulting = {{"a", R(8)}, {"B\"\\", R(0)}};
  auto bytes = EncodeEvent(Ev(EventOperation::kSetEdge, expected, resulting));
  ASSERT_TRUE(bytes);
  // Left open after the version's colon, so each use below adds its own quoted number and closing
  // brace.
  const std::string rev = "{\"epoch\":\"" + kE + "\",\"version\":";
  EXPECT_EQ(*bytes, "{\"operation\":\"set_edge\",\"epoch\":\"" + kE + "\",\"expected\":{\"B\\\"\\\\\":" + rev +
                        "\"0\"},\"a\":" + rev + "\"7\"}},\"resulting\":{\"B\\\"\\\\\":" + rev + "\"0\"},\"a\":" +
                        rev + "\"8\"}}}");
}

TEST(EncodeEvent, ValidityRules) {
  // The cases pin these rules: start events carry no entries, both maps name the same sources,
  // each revision carries the event's epoch, and a version stays or rises by one. The last case
  // guards the edge of that rule, since UINT64_MAX + 1 wraps to 0 and a plain comparison with
  // expected + 1 would accept it.
  struct Case {
    const char* name;
    Event event;
    bool valid;
  } cases[] = {
      {"initialize with an entry", Ev(EventOperation::kInitialize, {{"a", R(1)}}, {{"a", R(1)}}), false},
      {"resume with an entry", Ev(EventOperation::kResume, {{"a", R(1)}}, {{"a", R(1)}}), false},
      {"set_edge with none", Ev(EventOperation::kSetEdge, {}, {}), false},
      {"set_edge with one", Ev(EventOperation::kSetEdge, {{"a", R(1)}}, {{"a", R(2)}}), true},
      {"set_edge with three",
       Ev(EventOperation::kSetEdge, {{"a", R(1)}, {"b", R(1)}, {"c", R(1)}}, {{"a", R(1)}, {"b", R(1)}, {"c", R(1)}}),
       false},
      {"replace_source with two", Ev(EventOperation::kReplaceSource, {{"a", R(1)}, {"b", R(1)}}, {{"a", R(1)}, {"b", R(1)}}),
       false},
      {"admit_proposal with none", Ev(EventOperation::kAdmitProposal, {}, {}), false},
      {"admit_proposal with one", Ev(EventOperation::kAdmitProposal, {{"a", R(0)}}, {{"a", R(1)}}), true},
      {"resulting of another size", Ev(EventOperation::kSetEdge, {{"a", R(1)}}, {{"a", R(1)}, {"b", R(1)}}), false},
      {"names differ", Ev(EventOperation::kReplaceSource, {{"a", R(1)}}, {{"b", R(2)}}), false},
      {"upper-case epoch", Ev(EventOperation::kInitialize, {}, {}, std::string(64, 'E')), false},
      {"63 characters", Ev(EventOperation::kInitialize, {}, {}, std::string(63, 'e')), false},
      {"65 characters", Ev(EventOperation::kInitialize, {}, {}, std::string(65, 'e')), false},
      {"expected under an earlier epoch", Ev(EventOperation::kReplaceSource, {{"a", R(1, kF)}}, {{"a", R(2)}}), false},
      {"resulting under another epoch", Ev(EventOperation::kReplaceSource, {{"a", R(1)}}, {{"a", R(2, kF)}}), false},
      {"version kept", Ev(EventOperation::kReplaceSource, {{"a", R(5)}}, {{"a", R(5)}}), true},
      {"version one more", Ev(EventOperation::kReplaceSource, {{"a", R(5)}}, {{"a", R(6)}}), true},
      {"version one less", Ev(EventOperation::kReplaceSource, {{"a", R(5)}}, {{"a", R(4)}}), false},
      {"version two more", Ev(EventOperation::kReplaceSource, {{"a", R(5)}}, {{"a", R(7)}}), false},
      {"largest version kept", Ev(EventOperation::kReplaceSource, {{"a", R(UINT64_MAX)}}, {{"a", R(UINT64_MAX)}}), true},
      {"largest version wrapped", Ev(EventOperation::kReplaceSource, {{"a", R(UINT64_MAX)}}, {{"a", R(0)}}), false},
  };
  for (const Case& c : cases) {
    auto bytes = EncodeEvent(c.event);
    if (c.valid) {
      EXPECT_TRUE(bytes) << c.name;
    } else {
      // Has to stop the test here, because error() has a meaning only on a result without a value.
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error(), BrokerError::kIntegrity) << c.name;
    }
  }
}

TEST(EncodeEvent, LongerThan32768BytesIsQuota) {
  // Each map holds both names, so a byte more in one name is two bytes more.
  auto with_names = [](size_t na, size_t nb) {
    std::string a(na, 'a'), b(nb, 'b');
    return Ev(EventOperation::kSetEdge, {{a, R(1)}, {b, R(1)}}, {{a, R(1)}, {b, R(1)}});
  };
  auto small = EncodeEvent(with_names(100, 100));
  ASSERT_TRUE(small);
  // An odd remainder would be rounded down by the division below and leave the event one byte
  // short of the limit.
  ASSERT_EQ((kMaxEventBytes - small->size()) % 2, 0u);
  // With names of 100 bytes the event takes 902 bytes. Against a limit of 32768 that leaves 31866,
  // so the first name grows by 15933 to 16033 bytes.
  size_t exact = 100 + (kMaxEventBytes - small->size()) / 2;
  auto at_limit = EncodeEvent(with_names(exact, 100));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), kMaxEventBytes);
  // One more byte in the name gives 32770 bytes, the smallest size over the limit that these names
  // can reach.
  auto over = EncodeEvent(with_names(exact + 1, 100));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BrokerError::kQuota);
}

TEST(JournalEntryDigest, CoversSequencePreviousCheckpointAndLengthPrefixedEvent) {
  const std::string ckd(64, 'c');
  const std::string event = "{\"x\":1}";
  auto d = JournalEntryDigest(1, kChainStart, ckd, event);
  ASSERT_TRUE(d);
  // Rebuilds the hashed bytes by hand: the tag, a zero byte, the sequence in 8 bytes, the previous
  // digest, the checkpoint digest, the event's length in 8 bytes, then the event. The sample event
  // is 7 bytes long, hence the final \7.
  std::string payload("morix.broker-journal.v1");
  payload.push_back('\0');
  // The length 8 has to be given, because a string built from the bare literal would end at its
  // first zero byte.
  payload += std::string("\0\0\0\0\0\0\0\1", 8) + std::string(kChainStart) + ckd;
  payload += std::string("\0\0\0\0\0\0\0\7", 8) + event;
  EXPECT_EQ(*d, *Sha256Hex(payload));
  EXPECT_EQ(d->size(), 64u);
  // Every part moves the digest.
  EXPECT_NE(*d, *JournalEntryDigest(2, kChainStart, ckd, event));
  EXPECT_NE(*d, *JournalEntryDigest(1, std::string(64, '1'), ckd, event));
  EXPECT_NE(*d, *JournalEntryDigest(1, kChainStart, std::string(64, 'd'), event));
  EXPECT_NE(*d, *JournalEntryDigest(1, kChainStart, ckd, "{\"x\":2}"));
  // A one in the top byte of the sequence must come out first, which fixes the byte order as
  // big-endian.
  EXPECT_EQ(*JournalEntryDigest(uint64_t{1} << 56, kChainStart, ckd, event),
            *Sha256Hex(std::string("morix.broker-journal.v1") + std::string(1, '\0') +
                       std::string("\1\0\0\0\0\0\0\0", 8) + std::string(kChainStart) + ckd +
                       std::string("\0\0\0\0\0\0\0\7", 8) + event));
}

TEST(ReadEvent, AcceptsWhatTheRecordReadersAccept) {
  const std::string rev = "{\"epoch\":\"" + kE + "\",\"version\":\"3\"}";
  // Member order, outer white space and the array form are free, but the array needs exactly four
  // items and the object each member once. The operation must be a plain string in exact case.
  // Epoch "x" reads because the epoch's form is a matter for EncodeEvent.
  struct Case {
    std::string bytes;
    bool reads;
  } cases[] = {
      {"{\"operation\":\"resume\",\"epoch\":\"" + kE + "\",\"expected\":{},\"resulting\":{}}", true},
      {"{\"resulting\":{},\"expected\":{},\"epoch\":\"" + kE + "\",\"operation\":\"resume\"}", true},
      {"[\"resume\",\"" + kE + "\",{},{}]", true},
      {"  \n{\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":{},\"resulting\":{}}\t ", true},
      {"{\"operation\":\"set_edge\",\"epoch\":\"x\",\"expected\":{\"a\":" + rev + "},\"resulting\":{\"a\":[\"" + kE +
           "\",\"3\"]}}",
       true},
      {"[\"resume\",\"x\",{}]", false},
      {"[\"resume\",\"x\",{},{},{}]", false},
      {"{\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":{}}", false},
      {"{\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":{},\"resulting\":{},\"extra\":1}", false},
      {"{\"operation\":\"resume\",\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":{},\"resulting\":{}}", false},
      {"{\"operation\":\"Resume\",\"epoch\":\"x\",\"expected\":{},\"resulting\":{}}", false},
      {"{\"operation\":{\"resume\":null},\"epoch\":\"x\",\"expected\":{},\"resulting\":{}}", false},
      {"{\"operation\":\"resume\",\"epoch\":7,\"expected\":{},\"resulting\":{}}", false},
      {"{\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":[],\"resulting\":{}}", false},
      {"{\"operation\":\"resume\",\"epoch\":\"x\",\"expected\":{},\"resulting\":{}} x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadEvent(c.bytes).has_value(), c.reads) << c.bytes;
}

TEST(ReadEvent, VersionTextRule) {
  struct Case {
    std::string version;  // as written in JSON
    bool reads;
    uint64_t value;
  } cases[] = {
      {"\"0\"", true, 0},
      {"\"7\"", true, 7},
      {"\"18446744073709551615\"", true, UINT64_MAX},
      {"\"\\u0031\"", true, 1},
      {"\"\"", false, 0},
      {"\"00\"", false, 0},
      {"\"01\"", false, 0},
      {"\"007\"", false, 0},
      {"\"+1\"", false, 0},
      {"\"-1\"", false, 0},
      {"\" 1\"", false, 0},
      {"\"1 \"", false, 0},
      {"\"1.0\"", false, 0},
      {"\"1e3\"", false, 0},
      {"\"18446744073709551616\"", false, 0},
      {"\"100000000000000000000\"", false, 0},
      {"7", false, 0},
  };
  for (const Case& c : cases) {
    // resulting stays empty although expected has an entry. Such an event could not be encoded,
    // but it reads, so the version text alone decides each case.
    std::string bytes = "{\"operation\":\"replace_source\",\"epoch\":\"x\",\"expected\":{\"a\":{\"epoch\":\"x\","
                        "\"version\":" +
                        c.version + "}},\"resulting\":{}}";
    auto e = ReadEvent(bytes);
    ASSERT_EQ(e.has_value(), c.reads) << c.version;
    if (e) {
      EXPECT_EQ(e->expected.at("a").version, c.value) << c.version;
    }
  }
}

TEST(ReadEvent, ARepeatedSourceKeepsTheLaterRevision) {
  // Source names are map keys, where a repeat replaces the earlier value, whereas a repeated
  // member of the event itself is refused.
  auto e = ReadEvent("{\"operation\":\"set_edge\",\"epoch\":\"x\",\"expected\":{\"a\":[\"x\",\"1\"],\"a\":[\"x\",\"2\"]},"
                     "\"resulting\":{}}");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->expected.size(), 1u);
  EXPECT_EQ(e->expected.at("a").version, 2u);
}

TEST(ReadEvent, CanonicalBytesReadBackToTheEventAndOthersDoNotEncodeBack) {
  Event event = Ev(EventOperation::kSetEdge, {{"a", R(1)}, {"b", R(4)}}, {{"a", R(2)}, {"b", R(4)}});
  auto bytes = EncodeEvent(event);
  ASSERT_TRUE(bytes);
  auto back = ReadEvent(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, event);
  // A space after a comma still reads, but is not the canonical form.
  std::string spaced = *bytes;
  // The first comma stands between the operation and the epoch, outside any string, so the space
  // changes the bytes and not the event.
  spaced.insert(spaced.find(',') + 1, " ");
  auto loose = ReadEvent(spaced);
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, event);
  // Reading alone does not show that bytes are canonical; encoding the result again and comparing
  // does.
  EXPECT_NE(*EncodeEvent(*loose), spaced);
}

}  // namespace
}  // namespace morix::journal
