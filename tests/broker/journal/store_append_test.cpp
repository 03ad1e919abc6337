// Appending: the chain and its trimming, the refusals that write nothing,
// and failures of the file layer below SQLite at every step of a commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "broker/journal/fault_fs.h"
#include "broker/journal/fault_vfs.h"
#include "broker/journal/store_fixture.h"

namespace morix::journal {
namespace {

using runtime::BrokerError;

std::string AppendOutcome(const AppendResult& r) {
  if (r) return "ok";
  return KindName(r.error().kind) + (r.error().refused_for_size ? " (size)" : "");
}

// What a closed store holds, to show that a refusal changed nothing.
struct Snapshot {
  int64_t rows, head;
  std::string head_digest, checkpoint;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const std::string& path) {
  Db db(path);
  return Snapshot{db.Int("SELECT count(*) FROM broker_journal"), db.Int("SELECT sequence FROM broker_meta"),
                  db.Text("SELECT head_digest FROM broker_meta"), db.Blob("SELECT checkpoint FROM broker_meta")};
}

TEST_F(StoreTest, TrimmingKeepsTheNewestRowsChainedToTheAnchor) {
  struct Case {
    uint64_t records;
    int appends;
  } cases[] = {{1, 2}, {1, 5}, {3, 3}, {3, 4}, {3, 7}, {1024, 10}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(options_.directory);
    ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
    options_.max_journal_records = c.records;
    // Digests of every entry as written, to compare with what is kept.
    std::vector<std::string> digests = {std::string(kChainStart)};
    {
      auto opened = Open();
      ASSERT_TRUE(opened);
      for (int i = 1; i <= c.appends; ++i) {
        Event e = i == 1 ? StartEvent() : EdgeEvent(3, static_cast<uint64_t>(i));
        ASSERT_TRUE(AppendEvent(opened->store, e, kEpoch, CaptureOf(TestState(i))));
        digests.push_back(opened->store.head_digest());
      }
    }
    const int64_t anchor = c.appends > static_cast<int>(c.records) ? c.appends - static_cast<int64_t>(c.records) : 0;
    Db db(db_path_);
    EXPECT_EQ(db.Int("SELECT count(*) FROM broker_journal"), c.appends - anchor);
    EXPECT_EQ(db.Int("SELECT min(sequence) FROM broker_journal"), anchor + 1);
    EXPECT_EQ(db.Int("SELECT anchor_sequence FROM broker_meta"), anchor);
    EXPECT_EQ(db.Text("SELECT anchor_digest FROM broker_meta"), digests[static_cast<size_t>(anchor)]);
    EXPECT_EQ(db.Text("SELECT previous FROM broker_journal WHERE sequence=" + std::to_string(anchor + 1)),
              digests[static_cast<size_t>(anchor)]);
    EXPECT_EQ(db.Text("SELECT head_digest FROM broker_meta"), digests.back());
    EXPECT_EQ(Reopen(), "ok") << c.records << "/" << c.appends;
  }
}

TEST_F(StoreTest, RaisingTheRecordLimitAfterTrimmingIsRefusedBeforeWriting) {
  options_.max_journal_records = 2;
  Build(5);  // rows 4 and 5, anchor 3
  const Snapshot before = Take(db_path_);
  // 3: the anchor of the next entry is still 3, whose row is gone; 10: the
  // anchor would be 0, which would rewrite the meta row over a trimmed chain.
  for (uint64_t raised : {3u, 10u}) {
    options_.max_journal_records = raised;
    {
      auto opened = Open();
      ASSERT_TRUE(opened);
      ASSERT_TRUE(RecoverStore(opened->store));
      auto r = AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch, CaptureOf(TestState(1)));
      EXPECT_EQ(AppendOutcome(r), "Unavailable") << raised;
      EXPECT_EQ(opened->store.head_sequence(), 5);
    }
    EXPECT_EQ(Take(db_path_), before) << raised;
  }
  // The store still opens with the old limit and goes on.
  options_.max_journal_records = 2;
  auto opened = Open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(RecoverStore(opened->store));
  EXPECT_EQ(AppendOutcome(AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch,
                                      CaptureOf(TestState(1)))),
            "ok");
}

TEST_F(StoreTest, RefusalsThatWriteNothing) {
  Build(2);
  const Snapshot before = Take(db_path_);
  const std::string other(64, 'b');
  struct Case {
    const char* name;
    Event event;
    std::string core_epoch;
    EncodeCheckpointFn capture;
    const char* want;
  } cases[] = {
      {"an invalid event", EdgeEvent(1, 1, std::string(64, 'A')), kEpoch, CaptureOf(TestState(1)), "Integrity"},
      {"an event of an earlier run", StartEvent(EventOperation::kResume, other), kEpoch, CaptureOf(TestState(1)),
       "Integrity"},
      {"the capture over its limit", StartEvent(EventOperation::kResume), kEpoch,
       [](std::string&, uint64_t) -> BrokerResult<std::string> { return BrokerError::kQuota; }, "Quota (size)"},
      {"the capture refused otherwise", StartEvent(EventOperation::kResume), kEpoch,
       [](std::string&, uint64_t) -> BrokerResult<std::string> { return BrokerError::kUnavailable; },
       "Unavailable"},
      {"an envelope over the limit", StartEvent(EventOperation::kResume), kEpoch,
       CaptureOf(TestState(1, 70 * 1024 * 1024)), "Quota (size)"},
  };
  for (const Case& c : cases) {
    {
      auto opened = Open();
      ASSERT_TRUE(opened);
      ASSERT_TRUE(RecoverStore(opened->store));
      uint64_t limit_seen = 0;
      auto capture = [&](std::string& bytes, uint64_t limit) {
        limit_seen = limit;
        return c.capture(bytes, limit);
      };
      EXPECT_EQ(AppendOutcome(AppendEvent(opened->store, c.event, c.core_epoch, capture)), c.want) << c.name;
      EXPECT_EQ(opened->store.head_sequence(), 2) << c.name;
      if (limit_seen) {
        EXPECT_EQ(limit_seen, options_.max_checkpoint_bytes) << c.name;
      }
    }
    EXPECT_EQ(Take(db_path_), before) << c.name;
  }
}

TEST_F(StoreTest, AFullDatabaseIsASizeRefusalAndTheStoreGoesOn) {
  // 18 pages in all: large events fill them after a few entries.
  options_.max_checkpoint_bytes = 4096;
  options_.max_database_bytes = 2 * 4096 + 65536;
  options_.max_journal_records = 4096;
  int appended = 1;
  {
    auto opened = Open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(AppendEvent(opened->store, StartEvent(), kEpoch, CaptureOf(TestState(1))));
    AppendResult r;
    while ((r = AppendEvent(opened->store, EdgeEvent(2048, 1), kEpoch, CaptureOf(TestState(1)))) && appended < 100) {
      ++appended;
    }
    ASSERT_LT(appended, 100);
    EXPECT_EQ(AppendOutcome(r), "Quota (size)");
    EXPECT_EQ(opened->store.head_sequence(), appended);
    // A smaller entry still fits, and the refused one left nothing behind.
    EXPECT_EQ(AppendOutcome(AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch,
                                        CaptureOf(TestState(1)))),
              "ok");
    EXPECT_EQ(opened->store.head_sequence(), appended + 1);
  }
  EXPECT_EQ(Reopen(), "ok");
  EXPECT_EQ(Take(db_path_).head, appended + 1);
  EXPECT_EQ(Take(db_path_).rows, appended + 1);
}

TEST_F(StoreTest, AFailedCheckAfterTheCommitLeavesTheEntryForTheNextStart) {
  Build(2);
  FaultFileSystem fs;
  {
    auto opened = OpenStoreDatabase(options_, fs);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(RecoverStore(opened->store));
    // The check before the transaction reads the file's status once; the
    // one after the commit is refused.
    fs.FailLstat(db_path_, EIO, 1);
    auto r = AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch, CaptureOf(TestState(1)));
    EXPECT_EQ(AppendOutcome(r), "Unavailable");
    EXPECT_EQ(opened->store.head_sequence(), 2);
  }
  EXPECT_EQ(Reopen(), "ok");
  EXPECT_EQ(Take(db_path_).head, 3);
}

TEST_F(StoreTest, AFailedCheckBeforeTheTransactionWritesNothing) {
  Build(2);
  const Snapshot before = Take(db_path_);
  {
    auto opened = Open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(RecoverStore(opened->store));
    // A write-ahead log appearing while the store is open fails the append.
    ::close(::open((db_path_ + "-wal").c_str(), O_CREAT | O_WRONLY, 0600));
    auto r = AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch, CaptureOf(TestState(1)));
    EXPECT_EQ(AppendOutcome(r), "Unavailable");
    ::unlink((db_path_ + "-wal").c_str());
  }
  EXPECT_EQ(Take(db_path_), before);
}

// Every write, sync and truncate of one append fails in turn. Each failure
// is reported (Unavailable, or Quota for a full disk), and the next start
// finds either the store as it was or, when the failure came after the
// commit point, the new entry whole.
TEST_F(StoreTest, EveryFailedWriteSyncOrTruncateRollsBackOrCompletes) {
  FaultVfs& vfs = FaultVfs::Install();
  const State big = TestState(4, 20000);  // a checkpoint over several pages
  Build(2, big);
  const Snapshot before = Take(db_path_);
  const std::string copy = tmp_ / "base.sqlite3";
  std::filesystem::copy_file(db_path_, copy);

  // How many calls one append makes.
  int counts[3];
  {
    auto opened = Open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(RecoverStore(opened->store));
    vfs.ResetCounts();
    ASSERT_TRUE(AppendEvent(opened->store, EdgeEvent(1, 2), kEpoch, CaptureOf(TestState(5, 20000))));
    for (int op = 0; op < 3; ++op) counts[op] = vfs.calls(static_cast<FaultVfs::Op>(op));
  }
  const Snapshot after = Take(db_path_);
  ASSERT_GT(counts[0], 0);
  ASSERT_GT(counts[1], 0);

  struct Kind {
    FaultVfs::Op op;
    int code;
    const char* want;
  } kinds[] = {
      {FaultVfs::Op::kWrite, SQLITE_IOERR_WRITE, "Unavailable"},
      {FaultVfs::Op::kWrite, SQLITE_FULL, "Quota (size)"},
      {FaultVfs::Op::kSync, SQLITE_IOERR_FSYNC, "Unavailable"},
      {FaultVfs::Op::kTruncate, SQLITE_IOERR_TRUNCATE, "Unavailable"},
  };
  int rolled_back = 0, completed = 0;
  for (const Kind& k : kinds) {
    for (int nth = 1; nth <= counts[static_cast<int>(k.op)]; ++nth) {
      std::filesystem::copy_file(copy, db_path_, std::filesystem::copy_options::overwrite_existing);
      {
        auto opened = Open();
        ASSERT_TRUE(opened);
        ASSERT_TRUE(RecoverStore(opened->store));
        vfs.Arm(k.op, nth, k.code);
        auto r = AppendEvent(opened->store, EdgeEvent(1, 2), kEpoch, CaptureOf(TestState(5, 20000)));
        vfs.Disarm();
        ASSERT_TRUE(vfs.fired());
        EXPECT_EQ(AppendOutcome(r), k.want) << static_cast<int>(k.op) << " #" << nth;
        EXPECT_EQ(opened->store.head_sequence(), 2);
        if (k.code == SQLITE_FULL && r.error().refused_for_size) {
          // The broker goes on after a size refusal: the next append works.
          EXPECT_TRUE(AppendEvent(opened->store, EdgeEvent(1, 2), kEpoch, CaptureOf(TestState(5, 20000))));
          EXPECT_EQ(opened->store.head_sequence(), 3);
          continue;
        }
      }
      ASSERT_EQ(Reopen(), "ok") << static_cast<int>(k.op) << " #" << nth;
      Snapshot now = Take(db_path_);
      if (now == before) {
        ++rolled_back;
      } else {
        EXPECT_EQ(now, after) << static_cast<int>(k.op) << " #" << nth;
        ++completed;
      }
    }
  }
  EXPECT_GT(rolled_back, 0);
  std::cout << "failure points: " << rolled_back << " rolled back, " << completed << " after the commit point\n";
}

}  // namespace
}  // namespace morix::journal
