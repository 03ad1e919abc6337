/*
 * Checks how stored records are measured in bytes and how those bytes are held to budgets.
 * SinkJsonWriter sends the same JSON either to a sink that keeps it or to a RetentionCounter that
 * only adds up lengths, so a computed size can be held to bytes really produced. The charge tests
 * skip measuring: they put tickets, proposals and transactions with a chosen retained_bytes
 * straight into the core, then ask whether more would fit. Limits are tried at the exact fit and
 * one byte past it.
 */
#include "broker/sources/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "broker/sources/core_fixture.h"
#include "broker/sources/grants.h"
#include "broker/sources/record_json.h"
#include "common/digest.h"
#include "common/json_writer.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;

// A new counter starts at 1024, not 0, so a limit of 8192 leaves room for 7168 bytes: 7000 + 168
// fills it exactly. A refused write adds nothing to the count, and an empty write still succeeds
// on a full counter.
TEST(RetentionCounter, CountsUpToItsLimitExactly) {
  RetentionCounter c(8192);
  EXPECT_EQ(c.count(), 1024u);
  EXPECT_TRUE(c.Write(std::string(7000, 'x')));
  EXPECT_TRUE(c.Write(std::string(168, 'x')));
  EXPECT_EQ(c.count(), 8192u);
  EXPECT_FALSE(c.Write("x"));
  EXPECT_EQ(c.count(), 8192u);
  EXPECT_TRUE(c.Write(""));

  // The second argument replaces the starting count. From 2^64 - 3, adding 2 lands on the largest
  // uint64_t; a plain unsigned sum with 1 more would wrap to 0 and look as if it fitted, so the
  // limit test must not rely on that sum.
  RetentionCounter wide(std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 2);
  EXPECT_TRUE(wide.Add(2));
  EXPECT_FALSE(wide.Add(1));  // would pass 2^64 - 1
  EXPECT_EQ(wide.count(), std::numeric_limits<uint64_t>::max());
}

// A string sink, to hold the slicing writer to JsonWriter byte for byte.
struct StringSink {
  std::string bytes;
  bool Write(std::string_view b) {
    bytes.append(b);
    return true;
  }
};

// Drives either writer through the same calls, so that a difference in output can only come from
// the writer. The sample covers scalars, nested values, empty containers, escapes inside a
// provenance record and a version of 2^64 - 1.
template <class W>
void WriteSample(W& w, const std::string& text) {
  SourceProvenance p = Prov("auth \"q\" \\ \x01", 5);
  p.valid_until_ms = 9;
  p.derived_from = {{"dep/\xc3\xa9", {"e", 18446744073709551615ull}}};
  w.BeginArray().String(text).U64(0).Bool(true).Bool(false).Null();
  WriteProvenanceJson(w, p);
  WriteDocumentListJson(w, {Doc("d1", "s", text, 7), Doc("d2", "s", "x")});
  WriteRevisionMapJson(w, RevisionMap{{"b", {"e", 1}}, {"B", {"e", 2}}});
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray();
}

TEST(SinkJsonWriter, WritesJsonWritersBytes) {
  // Escapes on both sides of the 4096-byte slice edges, and a long plain run.
  std::string text;
  // Each seventh step adds 8 raw bytes that mix escaped and plain characters, the others add 2.
  // The 3000 steps give 429 * 8 + 2571 * 2 = 8574 bytes before escaping, enough to cross several
  // slice edges.
  for (int i = 0; i < 3000; ++i) text += (i % 7 == 0) ? "\n\"\\\x1f/\x7f\xc3\xa9" : "ab";
  text += std::string(9000, 'z');
  for (const std::string& t : {std::string(), std::string("plain"), text}) {
    std::string expected;
    JsonWriter reference(expected);
    WriteSample(reference, t);
    StringSink sink;
    SinkJsonWriter<StringSink> w(sink);
    WriteSample(w, t);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(sink.bytes, expected);

    // Starting at 0 makes the count equal the bytes written, with no starting charge to subtract.
    RetentionCounter counter(std::numeric_limits<uint64_t>::max(), 0);
    SinkJsonWriter<RetentionCounter> cw(counter);
    WriteSample(cw, t);
    EXPECT_EQ(counter.count(), expected.size());
  }
}

// The counter takes each string's escaped length in one step where other
// sinks get its escaped bytes: random texts over every escape class, at
// lengths around the 16-byte blocks the length scan takes at a time, hold
// the count and the refusal at the limit to the written bytes.
TEST(SinkJsonWriter, CountsWhatItWouldWriteForRandomTexts) {
  // The explicit length of 16 and the appended NUL make 17 entries. The bytes \xc3 and \xa9 are
  // drawn separately, so a text need not be valid UTF-8, and counter and writer must still agree
  // on it.
  const std::string alphabet = std::string("ab/\"\\\b\t\n\f\r\x01\x1f\x7f\xc3\xa9 ", 16) + std::string(1, '\0');
  // The fixed seed repeats the same texts on every run, so the round number printed on a failure
  // is enough to reproduce it.
  std::mt19937 rng(12);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // The first 70 rounds use lengths 0 to 69 in turn, which passes the block edges at 16, 32, 48
    // and 64 from both sides; later rounds draw up to 2999.
    size_t length = round < 70 ? static_cast<size_t>(round) : rng() % 3000;
    for (size_t i = 0; i < length; ++i) text += rng() % 3 ? alphabet[rng() % alphabet.size()] : 'z';
    // The second text is one byte longer, so each round tries two neighbouring lengths.
    std::vector<Document> docs = {Doc("d1", "s", text, 1 + rng() % 100000), Doc("d2", "s", text + "x")};
    StringSink sink;
    SinkJsonWriter<StringSink> reference(sink);
    WriteDocumentListJson(reference, docs);
    ASSERT_TRUE(reference.ok());

    // The limit includes the counter's starting charge, so the list fits with nothing to spare.
    // Taking one byte off the limit below must turn the same list into a refusal.
    RetentionCounter exact(kRetentionStart + sink.bytes.size());
    SinkJsonWriter<RetentionCounter> fits(exact);
    WriteDocumentListJson(fits, docs);
    EXPECT_TRUE(fits.ok()) << round;
    EXPECT_EQ(exact.count(), exact.limit()) << round;
    RetentionCounter short_by_one(kRetentionStart + sink.bytes.size() - 1);
    SinkJsonWriter<RetentionCounter> over(short_by_one);
    WriteDocumentListJson(over, docs);
    EXPECT_FALSE(over.ok()) << round;
  }
}

TEST(CountDocumentList, CountsTheCanonicalBytes) {
  struct Case {
    const char* name;
    std::vector<Document> docs;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"empty", {}, 2},
      {"one letter each", {Doc("a", "b", "c")}, 51},
      {"two", {Doc("a", "b", "c"), Doc("d", "e", "f")}, 51 + 51 - 2 + 1},
      {"line feed", {Doc("a", "b", "c\n")}, 53},
      {"quote", {Doc("a", "b", "c\"")}, 53},
      {"byte 0x01", {Doc("a", "b", "c\x01")}, 57},
      {"e acute", {Doc("a", "b", "c\xc3\xa9")}, 53},
      {"slash", {Doc("a", "b", "c/")}, 52},
      {"start line 12345", {Doc("a", "b", "c", 12345)}, 55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionCounter counter(std::numeric_limits<uint64_t>::max(), 0);
    ASSERT_TRUE(CountDocumentList(c.docs, counter));
    EXPECT_EQ(counter.count(), c.bytes);
    RetentionCounter exact(1024 + c.bytes);
    EXPECT_TRUE(CountDocumentList(c.docs, exact));
    EXPECT_EQ(exact.count(), exact.limit());
    RetentionCounter short_by_one(1024 + c.bytes - 1);
    EXPECT_FALSE(CountDocumentList(c.docs, short_by_one));
  }
}

// Grants are looked up by the SHA-256 hex of their secret, so key_ and other_ hold those digests
// and serve as the owner of the records put in by the tests.
class ChargeTest : public CoreFixture {
 protected:
  // A broker budget of 10000 and two grants whose own budgets are 6000
  // and 4000.
  void SetUp() override {
    BrokerLimits limits;
    limits.max_retained_bytes = 10000;
    Reset(limits);
    auto spec = Spec("agent-a");
    spec.limits.max_retained_bytes = 6000;
    spec.limits.max_proposal_bytes = 2048;
    auto cred = IssueAgentGrant(core(), spec);
    ASSERT_TRUE(cred);
    key_ = *Sha256Hex(cred->secret);
    auto spec_b = Spec("agent-b");
    spec_b.limits.max_retained_bytes = 4000;
    spec_b.limits.max_proposal_bytes = 2048;
    auto other = IssueAgentGrant(core(), spec_b);
    ASSERT_TRUE(other);
    other_ = *Sha256Hex(other->secret);
  }
  // Half a second ahead, which is before the lease end that the charge table reaches by moving the
  // clock 1000 ms.
  MonoTime Later() { return env_.now + milliseconds(500); }
  std::string key_;
  std::string other_;
};

TEST_F(ChargeTest, ChecksTheGrantThenTheBrokerThenTheGrantsBudget) {
  PutTicket("t1", key_, Later()).retained_bytes = 2000;
  Proposal& admitted = PutProposal("p1", key_, Later());
  admitted.retained_bytes = 1000;
  admitted.outcome.status = ProposalStatusKind::kAdmitted;  // still counts in full
  PutTicket("t2", other_, Later()).retained_bytes = 3000;
  PutTransaction("x", Later()).retained_bytes = 1500;  // the broker's budget only
  // Broker total 7500 of 10000; the grant's own 3000 of 6000.
  struct Case {
    const char* name;
    std::string owner;
    uint64_t release, add;
    bool later;  // at the lease end
    BrokerError error;
    bool ok;
  };
  // A charge passes when the total, less release, plus add, stays within both budgets. Releasing
  // 1000 and adding 3500 gives 10000 for the broker and 5500 for the grant, so both hold. For the
  // second grant, 3000 + 1001 passes its 4000 while the broker stands at only 8501, so that
  // refusal is the grant's own.
  const Case cases[] = {
      {"unknown grant", "no such key", 0, 1, false, BrokerError::kAccessDenied, false},
      {"lease ended", key_, 0, 1, true, BrokerError::kAccessDenied, false},
      {"broker budget exactly full", key_, 0, 2500, false, {}, true},
      {"broker budget one past", key_, 0, 2501, false, BrokerError::kQuota, false},
      {"both past: the broker's is tested first", key_, 0, 9000, false, BrokerError::kQuota, false},
      {"release makes room", key_, 1000, 3500, false, {}, true},
      {"grant budget exactly full", other_, 0, 1000, false, {}, true},
      {"grant budget one past", other_, 0, 1001, false, BrokerError::kQuota, false},
  };
  // ChargeRetention only tests the sum and stores nothing. Had the passing charge of 2500 been
  // kept, the later row that releases 1000 and adds 3500 would come to 12500 and fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is put back before any assertion, so the row that ends the lease doesn't spoil the
    // rows after it.
    MonoTime saved = env_.now;
    if (c.later) env_.now += milliseconds(1000);
    BrokerStatus s = ChargeRetention(core(), c.owner, c.release, c.add);
    env_.now = saved;
    ASSERT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // A full grant can store nothing more, but may replace a record by one of
  // the same size.
  core().agent_grants.find(key_)->second.spec.limits.max_retained_bytes = 3000;
  // The grant already holds 2000 + 1000 against its lowered limit of 3000. One byte more is
  // refused, while releasing 2000 and adding 2000 leaves the sum at 3000.
  EXPECT_EQ(ChargeRetention(core(), key_, 0, 1).error(), BrokerError::kQuota);
  EXPECT_TRUE(ChargeRetention(core(), key_, 2000, 2000).ok());
  // Removing a record frees its bytes for the very next charge.
  core().tickets.erase("t1");
  EXPECT_TRUE(ChargeRetention(core(), key_, 0, 2000).ok());
}

// The three kinds of record sum to 9000 whoever owns them, so 1000 more is the exact fit.
TEST_F(ChargeTest, CapacitySumsEveryRecordAndFreesRemovedOnesAtOnce) {
  PutTicket("t", key_, Later()).retained_bytes = 4000;
  PutProposal("p", other_, Later()).retained_bytes = 3000;
  PutTransaction("x", Later()).retained_bytes = 2000;
  EXPECT_TRUE(CheckRetentionCapacity(core(), 1000).ok());
  EXPECT_EQ(CheckRetentionCapacity(core(), 1001).error(), BrokerError::kQuota);
  // An unchecked 9000 + (2^64 - 1) would wrap to 8999 and pass, so this row needs a test that
  // can't overflow.
  EXPECT_EQ(CheckRetentionCapacity(core(), std::numeric_limits<uint64_t>::max()).error(), BrokerError::kQuota);
  core().source_transactions.clear();
  EXPECT_TRUE(CheckRetentionCapacity(core(), 3000).ok());
}

}  // namespace
}  // namespace morix::broker
