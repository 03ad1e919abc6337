// The store as start-up opens it: a new store keeps the core it is given,
// an existing one is verified and restored under a new epoch, and each
// start appends its start event.
#include "broker/journal/journal.h"

#include <gtest/gtest.h>

#include "broker/journal/fault_fs.h"
#include "broker/journal/store_fixture.h"
#include "broker/sources/replace.h"
#include "support/manual_env.h"

namespace morix::journal {
namespace {

using broker::BrokerCore;

class JournalTest : public StoreTest {
 protected:
  BrokerCore NewCore(const std::string& domain = "docs") {
    auto core = broker::NewBrokerCore(env_, domain, GraphLimits{}, runtime::BrokerLimits{});
    EXPECT_TRUE(core);
    return std::move(*core);
  }

  // Writes one source and journals it as the owner loop does.
  void WriteSource(OpenedJournal& j, const std::string& source, const std::string& text) {
    broker::SourceRevision expected = broker::CurrentSourceRevision(j.core, source);
    broker::SourceProvenance p;
    p.authority = "host";
    p.upstream_revision = "r";
    auto receipt = broker::ReplaceSourceCas(j.core, source, expected, {Document{source + "#1", source, text, 1}}, p);
    ASSERT_TRUE(receipt);
    Event e{EventOperation::kReplaceSource, j.core.epoch, {{source, expected}}, {{source, receipt->revision}}};
    auto r = AppendEvent(j.store, j.core, e);
    ASSERT_TRUE(r) << KindName(r.error().kind);
  }

  runtime::ManualEnv env_;
};

TEST_F(JournalTest, AFirstStartInitializesAndTheNextResumesUnderANewEpoch) {
  std::string first_epoch;
  {
    auto j = OpenJournalStore(options_, NewCore());
    ASSERT_TRUE(j) << Outcome(j);
    EXPECT_FALSE(j->restored);
    EXPECT_EQ(j->store.head_sequence(), 1);
    first_epoch = j->core.epoch;
    WriteSource(*j, "src/a", "alpha\n");
  }
  {
    Db db(db_path_);
    EXPECT_EQ(db.Blob("SELECT event FROM broker_journal WHERE sequence=1"),
              *EncodeEvent(Event{EventOperation::kInitialize, first_epoch, {}, {}}));
  }
  env_.Advance(std::chrono::seconds(5));
  std::string second_epoch;
  {
    auto j = OpenJournalStore(options_, NewCore());
    ASSERT_TRUE(j) << Outcome(j);
    EXPECT_TRUE(j->restored);
    second_epoch = j->core.epoch;
    EXPECT_NE(second_epoch, first_epoch);
    EXPECT_EQ(j->store.head_sequence(), 3);
    EXPECT_EQ(broker::CurrentSourceRevision(j->core, "src/a"), (broker::SourceRevision{second_epoch, 1}));
    ASSERT_NE(j->core.graph.Find("src/a#1"), nullptr);
    EXPECT_EQ(j->core.graph.Find("src/a#1")->text(), "alpha\n");
  }
  Db db(db_path_);
  EXPECT_EQ(db.Blob("SELECT event FROM broker_journal WHERE sequence=3"),
            *EncodeEvent(Event{EventOperation::kResume, second_epoch, {}, {}}));
  auto stored = LoadCheckpoint(db.Blob("SELECT checkpoint FROM broker_meta"), kMaxCheckpointLimit);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state.prior_epoch, second_epoch);
  EXPECT_EQ(stored->state.captured_at_ms, env_.unix_ms);
}

TEST_F(JournalTest, WithOneRecordTheResumeTrimsTheFirstRow) {
  options_.max_journal_records = 1;
  { ASSERT_TRUE(OpenJournalStore(options_, NewCore())); }
  { ASSERT_TRUE(OpenJournalStore(options_, NewCore())); }
  Db db(db_path_);
  EXPECT_EQ(db.Int("SELECT count(*) FROM broker_journal"), 1);
  EXPECT_EQ(db.Int("SELECT sequence FROM broker_journal"), 2);
  EXPECT_EQ(db.Int("SELECT anchor_sequence FROM broker_meta"), 1);
}

TEST_F(JournalTest, ARefusedRestartChangesNothingOnDisk) {
  {
    auto j = OpenJournalStore(options_, NewCore());
    ASSERT_TRUE(j);
    WriteSource(*j, "src/a", "alpha\n");
  }
  const std::string before = Db(db_path_).Blob("SELECT checkpoint FROM broker_meta");
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore("another-domain"))), "Integrity");
  // The wall clock set back before the capture.
  env_.unix_ms -= 1;
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore())), "Stale");
  Db db(db_path_);
  EXPECT_EQ(db.Int("SELECT count(*) FROM broker_journal"), 2);
  EXPECT_EQ(db.Blob("SELECT checkpoint FROM broker_meta"), before);
  // Once the clock has passed the capture, the same store starts.
  env_.unix_ms += 1;
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore())), "ok");
}

TEST_F(JournalTest, TheDirectoryIsFlushedLast) {
  FaultFileSystem fs;
  // The new file's flush passes; the directory's fails.
  fs.FailFsync(EIO, 1, 1);
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore(), fs)), "Unavailable");
  EXPECT_EQ(fs.fsync_calls(), 2);
  // The start event was committed before: the next start resumes it.
  auto j = OpenJournalStore(options_, NewCore());
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->restored);
  EXPECT_EQ(j->store.head_sequence(), 2);
}

TEST_F(JournalTest, AStartEventThatCannotBeJournaledRefusesTheStart) {
  // No state fits 1,024 bytes (the count starts at 1,024): the tables are
  // made, the first entry is not, and every later start refuses the store.
  options_.max_checkpoint_bytes = 1024;
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore())), "Quota");
  options_ = BrokerStorageOptions{options_.directory};
  EXPECT_EQ(Outcome(OpenJournalStore(options_, NewCore())), "Integrity");
}

}  // namespace
}  // namespace morix::journal
