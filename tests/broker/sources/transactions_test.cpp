/*
 * Tests the staged replacement of a source's documents: a transaction is opened against an
 * expected revision, takes batches while its lease runs, and replaces the source in one commit or
 * is aborted. The tables start from a valid scene, change it, make one call and compare the error,
 * and for most refusals also an image of the core taken just before the call. Core, limits and the
 * manual clock are shared by these steps, so the scene is rebuilt for each table row. After a
 * commit, successful or not, the handle is spent.
 */
#include "broker/sources/transactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "broker/sources/core_fixture.h"
#include "broker/sources/record_json.h"
#include "broker/sources/retention.h"
#include "common/json_writer.h"

namespace morix::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Serves both as the last possible line number and as a limit that a batch measurement cannot
// reach.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

class TransactionTest : public CoreFixture {
 public:
  // Reads the source's current revision right before opening, so the expected revision matches.
  // Tests of a conflict must change the revision or write to the source afterwards.
  BrokerResult<SourceTransaction> Open(const std::string& source, uint64_t lease_ms = 1000,
                                       SourceProvenance p = Prov()) {
    return OpenSourceTransaction(core(), source, Current(source), p, lease_ms);
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. On failure the test
  // is marked failed and goes on with an empty handle.
  SourceTransaction MustOpen(const std::string& source, uint64_t lease_ms = 1000) {
    auto t = Open(source, lease_ms);
    EXPECT_TRUE(t) << static_cast<int>(t.error());
    return t ? *t : SourceTransaction{};
  }
  // Gives the length of the compact JSON that write produces, so expected charges can be built
  // from the same writers the broker's records use.
  static uint64_t JsonBytes(const std::function<void(JsonWriter&)>& write) {
    std::string out;
    JsonWriter w(out);
    write(w);
    return out.size();
  }
};

TEST_F(TransactionTest, BatchesCommitAsOneReplacement) {
  // The commit below keeps a1, adds a2 to a5 and drops old, which gives the receipt's 4, 0, 1, 1:
  // four added, none changed, one removed, one unchanged.
  Write("src/a", {Doc("a1", "src/a"), Doc("old", "src/a")});
  SourceTransaction t = MustOpen("src/a");
  EXPECT_EQ(t.epoch, core().epoch);
  // The result is the number of documents held by the transaction so far, not the size of this
  // batch: 3, and then 5 after two more.
  EXPECT_EQ(*AppendTransactionDocuments(core(), t, {Doc("a1", "src/a"), Doc("a2", "src/a"), Doc("a3", "src/a")}),
            3u);
  EXPECT_EQ(*AppendTransactionDocuments(core(), t, {Doc("a4", "src/a", "x\n"), Doc("a5", "src/a")}), 5u);
  EXPECT_EQ(Current("src/a").version, 1u);  // nothing changes before the commit
  auto r = CommitSourceTransaction(core(), t);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ReplaceReceipt{{core().epoch, 2}, 4, 0, 1, 1}));
  EXPECT_TRUE(core().source_transactions.empty());
  // The first commit used up the transaction, so its handle now reads as stale.
  EXPECT_EQ(CommitSourceTransaction(core(), t).error(), BrokerError::kStale);
}

TEST_F(TransactionTest, RetainedSizeIsTheRequestThenEachBatchWithItsDocuments) {
  SourceTransaction t = MustOpen("src/a");
  SourceProvenance p = Prov();
  SourceRevision expected{core().epoch, 0};
  // An open transaction is charged 1024 bytes plus the JSON array of source name, expected
  // revision and provenance, before it holds any document.
  uint64_t opened = 1024 + JsonBytes([&](JsonWriter& w) {
                      w.BeginArray().String("src/a");
                      WriteRevisionJson(w, expected);
                      WriteProvenanceJson(w, p);
                      w.EndArray();
                    });
  EXPECT_EQ(core().source_transactions.at(t.id).retained_bytes, opened);
  std::vector<Document> batch = {Doc("a1", "src/a"), Doc("a2", "src/a", "t\"\n")};
  ASSERT_TRUE(AppendTransactionDocuments(core(), t, batch));
  // A batch adds 1024 bytes for itself, the JSON of its document list and 1024 for each document,
  // here two.
  uint64_t charged = 1024 + JsonBytes([&](JsonWriter& w) { WriteDocumentListJson(w, batch); }) + 2 * 1024;
  EXPECT_EQ(core().source_transactions.at(t.id).retained_bytes, opened + charged);
  // Counts the raw text and not its JSON form: t, a quotation mark and a line feed are 3 bytes,
  // though the last two are escaped when written.
  EXPECT_EQ(core().source_transactions.at(t.id).text_bytes, 10u + 3u);
}

// The change may alter the scene and each argument of the opening. The error is compared just for
// rows with ok false, so passing rows leave it at its default.
struct OpenCase {
  const char* name;
  std::function<void(TransactionTest&, std::string&, SourceRevision&, SourceProvenance&, uint64_t&)> change;
  BrokerError error;
  bool ok;
};

// src/a is written; each row breaks one check of the opening.
TEST_F(TransactionTest, OpeningChecksInOrder) {
  using T = TransactionTest;
  using S = std::string;
  using R = SourceRevision;
  using P = SourceProvenance;
  // Four is the most that may be open at once here: the row with three open still gets a fourth.
  auto four_open = [](T& t) {
    for (int i = 0; i < 4; ++i) t.MustOpen("src/a");
  };
  const OpenCase cases[] = {
      {"valid", [](T&, S&, R&, P&, uint64_t&) {}, {}, true},
      {"bad name", [](T&, S& s, R&, P&, uint64_t&) { s = std::string(2049, 'n'); }, BrokerError::kInvalidInput,
       false},
      {"lease 0", [](T&, S&, R&, P&, uint64_t& l) { l = 0; }, BrokerError::kInvalidInput, false},
      {"lease 1", [](T&, S&, R&, P&, uint64_t& l) { l = 1; }, {}, true},
      {"lease 300000", [](T&, S&, R&, P&, uint64_t& l) { l = 300000; }, {}, true},
      {"lease 300001", [](T&, S&, R&, P&, uint64_t& l) { l = 300001; }, BrokerError::kInvalidInput, false},
      {"conflict even with four open",
       [&](T& t, S&, R& r, P&, uint64_t&) {
         // src/a is at version 1, so expecting 0 is a conflict, while the four open ones would
         // also be over quota. The conflict wins, which fixes the order of the two checks.
         four_open(t);
         r.version = 0;
       },
       BrokerError::kConflict, false},
      {"four open", [&](T& t, S&, R&, P&, uint64_t&) { four_open(t); }, BrokerError::kQuota, false},
      {"three open", [](T& t, S&, R&, P&, uint64_t&) { for (int i = 0; i < 3; ++i) t.MustOpen("src/a"); }, {}, true},
      {"a new source beside a full registry",
       [](T& t, S& s, R& r, P&, uint64_t&) {
         // src/a already fills the single place in the registry. Version 0 is the right
         // expectation for a source not yet written, so the missing place is what refuses, at
         // opening and not at commit.
         t.core().limits.max_sources = 1;
         s = "src/new";
         r.version = 0;
       },
       BrokerError::kQuota, false},
      {"a known source beside a full registry", [](T& t, S&, R&, P&, uint64_t&) { t.core().limits.max_sources = 1; },
       {}, true},
      {"bad provenance", [](T&, S&, R&, P& p, uint64_t&) { p.upstream_revision = ""; }, BrokerError::kInvalidInput,
       false},
      {"stale provenance", [](T& t, S&, R&, P& p, uint64_t&) { p.valid_until_ms = t.env_.unix_ms; },
       BrokerError::kStale, false},
      {"request past the broker's budget",
       [](T& t, S&, R&, P&, uint64_t&) { t.core().limits.max_retained_bytes = 1024; }, BrokerError::kQuota, false},
      {"no room beside the open ones",
       [](T& t, S&, R&, P&, uint64_t&) {
         // A second opening with the same arguments costs the same as the first, so twice that
         // less one byte falls just short. The next row allows exactly twice, which fits.
         SourceTransaction first = t.MustOpen("src/a");
         uint64_t one = t.core().source_transactions.at(first.id).retained_bytes;
         t.core().limits.max_retained_bytes = 2 * one - 1;
       },
       BrokerError::kQuota, false},
      {"room exactly beside the open ones",
       [](T& t, S&, R&, P&, uint64_t&) {
         SourceTransaction first = t.MustOpen("src/a");
         t.core().limits.max_retained_bytes = 2 * t.core().source_transactions.at(first.id).retained_bytes;
       },
       {}, true},
      {"unrepresentable deadline",
       [](T& t, S&, R&, P&, uint64_t& l) {
         // The clock stands 10 ms before its largest value, so a lease of 11 ms has no
         // representable deadline. It has to be refused before the addition could overflow.
         t.env_.now = MonoTime(MonoTime::duration::max() - milliseconds(10));
         l = 11;
       },
       BrokerError::kInvalidInput, false},
      {"no random source", [](T& t, S&, R&, P&, uint64_t&) { t.env_.fail_random = true; }, BrokerError::kUnavailable,
       false},
      {"a repeated id",
       [](T& t, S&, R&, P&, uint64_t&) {
         // Rewinding the count of drawn tokens makes the next draw repeat the id of the
         // transaction just opened. The opening must refuse and not overwrite the live entry.
         uint64_t before = t.env_.tokens_drawn;
         t.MustOpen("src/a");
         t.env_.tokens_drawn = before;
       },
       BrokerError::kUnavailable, false},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = runtime::ManualEnv();
    Reset();
    Write("src/a", {Doc("a1", "src/a")});
    std::string source = "src/a";
    SourceRevision expected = Current("src/a");
    SourceProvenance p = Prov();
    uint64_t lease = 1000;
    c.change(*this, source, expected, p, lease);
    // Taken after the change, so what the row itself set up counts as the starting state.
    CoreImage before = CoreImage::Of(core());
    auto t = OpenSourceTransaction(core(), source, expected, p, lease);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      // The deadline counts from the monotonic clock at opening, and the expected revision is kept
      // because the commit has to compare it again.
      EXPECT_EQ(core().source_transactions.at(t->id).deadline, env_.now + milliseconds(lease));
      EXPECT_EQ(core().source_transactions.at(t->id).expected, expected);
    } else {
      EXPECT_EQ(t.error(), c.error);
      EXPECT_EQ(CoreImage::Of(core()), before);
    }
  }
}

TEST_F(TransactionTest, OpeningSweepsEndedTransactionsFirst) {
  // Takes up the four places with leases that end together. The fifth opening succeeds only if
  // ended transactions are removed before the open ones are counted.
  for (int i = 0; i < 4; ++i) MustOpen("src/a", 10);
  env_.Advance(milliseconds(10));  // every lease ends now
  auto fifth = Open("src/a");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(core().source_transactions.size(), 1u);
  // A refused opening keeps what its sweep did.
  for (int i = 0; i < 3; ++i) MustOpen("src/a", 10);
  env_.Advance(milliseconds(10));
  // The lease of 0 is refused, yet the three transactions that ended are gone: the sweep comes
  // before the checks and is not undone.
  EXPECT_EQ(Open("src/a", 0).error(), BrokerError::kInvalidInput);
  EXPECT_EQ(core().source_transactions.size(), 1u);  // the fifth, whose lease runs on
}

// The row may spoil the handle, the batch, which starts with one valid document n0, or the scene.
struct AppendCase {
  const char* name;
  std::function<void(TransactionTest&, SourceTransaction&, std::vector<Document>&)> change;
  BrokerError error;
};

// An open transaction on src/a holding t1; src/b owns b1 and, by its links,
// the gone id g1. Graph limits: 6 documents, 32 bytes each, 64 in total.
TEST_F(TransactionTest, AppendingChecksInOrderAndKeepsTheTransaction) {
  using T = TransactionTest;
  using X = SourceTransaction;
  using D = std::vector<Document>;
  const AppendCase cases[] = {
      {"another epoch", [](T&, X& x, D&) { x.epoch = std::string(64, 'f'); }, BrokerError::kStale},
      {"no such transaction", [](T&, X& x, D&) { x.id = std::string(64, 'e'); }, BrokerError::kStale},
      {"lease ended", [](T& t, X&, D&) { t.env_.now += milliseconds(1000); }, BrokerError::kStale},
      {"empty batch", [](T&, X&, D& d) { d.clear(); }, BrokerError::kInvalidInput},
      {"past max_documents",
       [](T&, X&, D& d) {
         for (int i = 0; i < 5; ++i) d.push_back(Doc("m" + std::to_string(i), "src/a"));  // 1 + 6 of 6
       },
       BrokerError::kQuota},
      {"an id of another source", [](T&, X&, D& d) { d.push_back(Doc("b1", "src/a")); }, BrokerError::kAccessDenied},
      {"an id another source owns by its links", [](T&, X&, D& d) { d.push_back(Doc("g1", "src/a")); },
       BrokerError::kAccessDenied},
      {"ownership before the document rules",
       [](T&, X&, D& d) {
         // The foreign id comes second and the blank text first, and still ownership decides. It
         // is therefore checked for the whole batch before any document's content.
         d.push_back(Doc("b1", "src/a"));
         d[0].text = " ";
       },
       BrokerError::kAccessDenied},
      {"bad id", [](T&, X&, D& d) { d.push_back(Doc("bad id", "src/a")); }, BrokerError::kWorkerInvalidInput},
      {"blank text", [](T&, X&, D& d) { d.push_back(Doc("n1", "src/a", "\n \t")); },
       BrokerError::kWorkerInvalidInput},
      {"start line 0", [](T&, X&, D& d) { d.push_back(Doc("n1", "src/a", "x", 0)); },
       BrokerError::kWorkerInvalidInput},
      {"text over the document limit", [](T&, X&, D& d) { d.push_back(Doc("n1", "src/a", std::string(33, 'x'))); },
       BrokerError::kLimitExceeded},
      {"text over the limit and of another source",
       [](T&, X&, D& d) { d.push_back(Doc("n1", "src/b", std::string(33, 'x'))); }, BrokerError::kLimitExceeded},
      {"line numbers past 2^64",
       [](T&, X&, D& d) { d.push_back(Doc("n1", "src/a", "a\nb\n", kMaxU64 - 1)); },
       BrokerError::kLimitExceeded},
      {"another source", [](T&, X&, D& d) { d.push_back(Doc("n1", "src/b")); }, BrokerError::kInvalidInput},
      {"an id of an earlier batch", [](T&, X&, D& d) { d.push_back(Doc("t1", "src/a")); },
       BrokerError::kInvalidInput},
      {"an id twice in the batch", [](T&, X&, D& d) { d.push_back(Doc("n0", "src/a")); },
       BrokerError::kInvalidInput},
      {"total text past the graph's", [](T&, X&, D& d) { d = {Doc("n1", "src/a", std::string(32, 'x')),
                                                              Doc("n2", "src/a", std::string(28, 'x'))}; },
       BrokerError::kLimitExceeded},
      {"batch past the broker's budget", [](T& t, X&, D&) { t.core().limits.max_retained_bytes = 1024 + 60; },
       BrokerError::kQuota},
      {"charge past the room left",
       [](T& t, X&, D& d) {
         // The measured batch already includes its own 1024 bytes, so adding 1024 for each
         // document gives the full charge. One byte less than held plus charge must refuse.
         uint64_t held = t.core().source_transactions.begin()->second.retained_bytes;
         uint64_t batch = *MeasureDocumentBatch(d, std::numeric_limits<uint64_t>::max());
         t.core().limits.max_retained_bytes = held + batch + 1024 * d.size() - 1;
       },
       BrokerError::kQuota},
  };
  // Builds the scene from nothing for each row, since rows move the clock and lower the limits.
  // The returned handle belongs to the transaction that holds t1 with 5 bytes of text.
  auto setup = [&] {
    GraphLimits graph;
    graph.max_documents = 6;
    graph.max_document_bytes = 32;
    graph.max_total_bytes = 64;
    env_ = runtime::ManualEnv();
    Reset(BrokerLimits{}, graph);
    Write("src/b", {Doc("b1", "src/b"), Doc("g1", "src/b")});
    // The link has to be made while g1 still exists. The write after it drops g1 from src/b but
    // leaves the link behind, and through it src/b goes on owning the id.
    EXPECT_TRUE(SetEdgeCas(core(), "g1", "b1", EdgeKind::kRelated, true, {{"src/b", Current("src/b")}}));
    Write("src/b", {Doc("b1", "src/b")});
    SourceTransaction t = MustOpen("src/a");
    EXPECT_TRUE(AppendTransactionDocuments(core(), t, {Doc("t1", "src/a", "held\n")}));
    return t;
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    SourceTransaction t = setup();
    std::vector<Document> batch = {Doc("n0", "src/a")};
    c.change(*this, t, batch);
    CoreImage before = CoreImage::Of(core());
    auto r = AppendTransactionDocuments(core(), t, batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused batch must leave a live transaction exactly as it was, so the caller can correct
    // it and append again. For stale handles no claim is made about what remains.
    if (c.error != BrokerError::kStale) {
      EXPECT_EQ(CoreImage::Of(core()), before);
    }
  }
  // At each limit exactly: 6 documents, 32 bytes each, 64 in total, and a
  // broker budget the charge fills.
  SourceTransaction t = setup();
  // Together with t1 these make 6 documents, and their text comes to 5 + 32 + 24 + 1 + 1 + 1 = 64
  // bytes.
  std::vector<Document> fill = {Doc("n1", "src/a", std::string(32, 'x')), Doc("n2", "src/a", std::string(24, 'x')),
                                Doc("n3", "src/a", "x"), Doc("n4", "src/a", "x"), Doc("n5", "src/a", "x")};
  uint64_t held = core().source_transactions.at(t.id).retained_bytes;
  // Leaves room for precisely this charge, the passing neighbour of the row that is one byte
  // short.
  core().limits.max_retained_bytes = held + *MeasureDocumentBatch(fill, kMaxU64) + 1024 * fill.size();
  EXPECT_EQ(*AppendTransactionDocuments(core(), t, fill), 6u);
  EXPECT_EQ(core().source_transactions.at(t.id).text_bytes, 64u);
}

TEST_F(TransactionTest, LineNumbersMayEndAtTheLastOne) {
  // The last line is start_line plus the text's line feeds, whether or not
  // the text ends with one.
  struct Case {
    const char* text;
    uint64_t start_line;
    bool fits;
  };
  // Two line feeds from the largest number less 2 end exactly on the last number, and starting one
  // later runs over. Text without a line feed may start on the last number itself, and a carriage
  // return does not count.
  const Case cases[] = {
      {"a\nb\n", kMaxU64 - 2, true}, {"a\nb\n", kMaxU64 - 1, false}, {"a\nb", kMaxU64 - 1, true},
      {"a\nb", kMaxU64, false},      {"ab", kMaxU64, true},            {"\n\nx", kMaxU64 - 2, true},
      {"\n\nx", kMaxU64 - 1, false}, {"x\r\n", kMaxU64 - 1, true},   {"x\r\n", kMaxU64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " from " << c.start_line);
    // Nine rows each open a transaction, more than may be open at once, so the earlier ones are
    // removed first.
    core().source_transactions.clear();
    SourceTransaction t = MustOpen("src/a");
    auto r = AppendTransactionDocuments(core(), t, {Doc("n1", "src/a", c.text, c.start_line)});
    if (c.fits) {
      EXPECT_EQ(*r, 1u);
    } else {
      EXPECT_EQ(r.error(), BrokerError::kLimitExceeded);
    }
  }
}

TEST_F(TransactionTest, ACommitIsConsumedWhetherOrNotItSucceeds) {
  Write("src/a", {Doc("a1", "src/a")});
  SourceTransaction t = MustOpen("src/a");
  ASSERT_TRUE(AppendTransactionDocuments(core(), t, {Doc("a2", "src/a")}));
  // Takes src/a to version 2 while the transaction still expects 1. Opening does not lock the
  // source, so the mismatch first shows at commit.
  Write("src/a", {Doc("a1", "src/a", "moved on\n")});
  EXPECT_EQ(CommitSourceTransaction(core(), t).error(), BrokerError::kConflict);
  EXPECT_TRUE(core().source_transactions.empty());
  // Still the version of the direct write: the failed commit used up the transaction but changed
  // no document.
  EXPECT_EQ(Current("src/a").version, 2u);
  // An empty commit removes every document; for a new source it creates the
  // entry at version 1.
  SourceTransaction empty = MustOpen("src/a");
  // No batch was appended, so the new set is empty and the receipt counts a1 as the one removal.
  EXPECT_EQ(*CommitSourceTransaction(core(), empty), (ReplaceReceipt{{core().epoch, 3}, 0, 0, 1, 0}));
  SourceTransaction fresh = MustOpen("src/new");
  EXPECT_EQ(*CommitSourceTransaction(core(), fresh), (ReplaceReceipt{{core().epoch, 1}, 0, 0, 0, 0}));
}

TEST_F(TransactionTest, ALeaseEndsAtItsDeadlineAndAbortStillRemovesIt) {
  SourceTransaction t = MustOpen("src/a", 50);
  // The lease covers the time up to its deadline but not the deadline itself: one nanosecond
  // before, the lookup succeeds, and at the deadline it is stale.
  env_.now += milliseconds(50) - nanoseconds(1);
  ASSERT_TRUE(LookupSourceTransaction(core(), t));
  env_.now += nanoseconds(1);
  EXPECT_EQ(LookupSourceTransaction(core(), t).error(), BrokerError::kStale);
  // The right id under a wrong epoch. The abort must report false and leave the transaction for
  // its true handle.
  SourceTransaction other_epoch{std::string(64, '0'), t.id};
  EXPECT_FALSE(AbortSourceTransaction(core(), other_epoch));
  EXPECT_TRUE(AbortSourceTransaction(core(), t));  // no sweep ran: still there
  EXPECT_FALSE(AbortSourceTransaction(core(), t));
  // A commit after the lease is Stale and its own sweep removes it.
  SourceTransaction late = MustOpen("src/a", 50);
  env_.now += milliseconds(50);
  EXPECT_EQ(CommitSourceTransaction(core(), late).error(), BrokerError::kStale);
  EXPECT_FALSE(AbortSourceTransaction(core(), late));
}

}  // namespace
}  // namespace morix::broker
