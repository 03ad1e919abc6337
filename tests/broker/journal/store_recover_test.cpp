// Stores tampered with through a plain SQLite connection, each refused at
// the step that sees the change.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "broker/journal/store_fixture.h"

namespace morix::journal {
namespace {

// Recomputes the digests of rows `from` onward and the meta head, as a
// tamperer who knows the layout would.
void Rechain(Db& db, int64_t from) {
  // This link is taken as it stands, not from the digest of the row before, so the caller must
  // leave it right. From row 2 of a three-entry store, the walk rewrites rows 2 and 3.
  std::string previous = db.Text("SELECT previous FROM broker_journal WHERE sequence=" + std::to_string(from));
  const int64_t head = db.Int("SELECT max(sequence) FROM broker_journal");
  for (int64_t seq = from; seq <= head; ++seq) {
    const std::string where = " FROM broker_journal WHERE sequence=" + std::to_string(seq);
    const std::string ckd = db.Text("SELECT checkpoint_digest" + where);
    const std::string event = db.Blob("SELECT event" + where);
    const std::string digest = *JournalEntryDigest(static_cast<uint64_t>(seq), previous, ckd, event);
    db.WithText("UPDATE broker_journal SET previous='" + previous + "', digest=?1 WHERE sequence=" +
                    std::to_string(seq),
                digest);
    previous = digest;
  }
  // Only the head's digest is carried over; a case that adds a row has to set `sequence` itself.
  db.WithText("UPDATE broker_meta SET head_digest=?1", previous);
}

// Replaces the first match only. A pattern that is not found fails the test and the string comes
// back unchanged, so a new encoding cannot quietly turn a case into an untouched store.
std::string Swap(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

void SetEvent(Db& db, int64_t seq, const std::string& event) {
  db.WithBlob("UPDATE broker_journal SET event=?1 WHERE sequence=" + std::to_string(seq), event);
}

TEST_F(StoreTest, TamperedStoresAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Db&)> tamper;
    // The expected error also shows the order of the checks. The over-long event no longer fits
    // its digest either, yet it gives Unavailable, so its length is seen before its digest is
    // compared.
    const char* want;
  } cases[] = {
      {"untouched", [](Db&) {}, "ok"},
      {"one byte of an event",
       [](Db& db) { SetEvent(db, 2, Swap(db.Blob("SELECT event FROM broker_journal WHERE sequence=2"), "\"a\"", "\"c\"")); },
       "Integrity"},
      {"an event of another epoch, chain recomputed",
       [](Db& db) {
         std::string e = db.Blob("SELECT event FROM broker_journal WHERE sequence=2");
         // The chain is rebuilt from the changed row, so no digest is out of place and the refusal
         // has to come from the epoch inside the event.
         SetEvent(db, 2, Swap(e, "\"epoch\":\"a", "\"epoch\":\"b"));
         Rechain(db, 2);
       },
       "Integrity"},
      {"members reordered, chain recomputed",
       [](Db& db) {
         SetEvent(db, 3, "{\"epoch\":\"" + kEpoch + "\",\"operation\":\"resume\",\"expected\":{},\"resulting\":{}}");
         Rechain(db, 3);
       },
       "Integrity"},
      {"white space in an event, chain recomputed",
       [](Db& db) {
         // A trailing space leaves the JSON value the same. The bytes differ from what EncodeEvent
         // gives, and that alone has to be enough.
         SetEvent(db, 1, *EncodeEvent(StartEvent()) + " ");
         Rechain(db, 1);
       },
       "Integrity"},
      {"an unreadable event, chain recomputed",
       [](Db& db) {
         SetEvent(db, 2, "{\"operation\":\"rename\"}");
         Rechain(db, 2);
       },
       "Integrity"},
      {"an event over 32,768 bytes",
       [](Db& db) { SetEvent(db, 2, std::string(32769, ' ')); }, "Unavailable"},
      {"one byte of the checkpoint",
       [](Db& db) {
         db.WithBlob("UPDATE broker_meta SET checkpoint=?1",
                     Swap(db.Blob("SELECT checkpoint FROM broker_meta"), "\"docs\"", "\"dogs\""));
       },
       "Integrity"},
      {"the checkpoint and its digest",
       [](Db& db) {
         std::string c = Swap(db.Blob("SELECT checkpoint FROM broker_meta"), "\"docs\"", "\"dogs\"");
         db.WithBlob("UPDATE broker_meta SET checkpoint=?1", c);
         // The meta row now agrees with itself, but journal row 3 still holds the digest of the
         // old checkpoint.
         db.WithText("UPDATE broker_meta SET checkpoint_digest=?1", *Sha256Hex(c));
       },
       "Integrity"},
      {"the checkpoint, every digest and the chain",
       [](Db& db) {
         std::string c = Swap(db.Blob("SELECT checkpoint FROM broker_meta"), "\"docs\"", "\"dogs\"");
         db.WithBlob("UPDATE broker_meta SET checkpoint=?1", c);
         db.WithText("UPDATE broker_meta SET checkpoint_digest=?1", *Sha256Hex(c));
         // Row 3 is the head, whose checkpoint digest has to match the meta row. After Rechain the
         // digests in both tables fit, so what refuses is inside the checkpoint itself.
         db.WithText("UPDATE broker_journal SET checkpoint_digest=?1 WHERE sequence=3", *Sha256Hex(c));
         Rechain(db, 3);
       },
       "Integrity"},
      {"a digest in upper case",
       [](Db& db) { db.Exec("UPDATE broker_journal SET digest=upper(digest) WHERE sequence=2"); }, "Unavailable"},
      {"a digest of 63 characters",
       [](Db& db) { db.Exec("UPDATE broker_journal SET previous=substr(previous,2) WHERE sequence=2"); },
       "Unavailable"},
      {"the oldest row deleted", [](Db& db) { db.Exec("DELETE FROM broker_journal WHERE sequence=1"); }, "Integrity"},
      {"the oldest row deleted and the anchor raised to match",
       [](Db& db) {
         db.Exec("DELETE FROM broker_journal WHERE sequence=1");
         // Row 2 links to the digest of row 1, while anchor_digest still holds the chain's start,
         // so raising the number alone does not join the two.
         db.Exec("UPDATE broker_meta SET anchor_sequence=1");
       },
       "Integrity"},
      {"a row in the middle deleted", [](Db& db) { db.Exec("DELETE FROM broker_journal WHERE sequence=2"); },
       "Integrity"},
      {"an extra row",
       [](Db& db) {
         db.Exec("INSERT INTO broker_journal SELECT 4,digest,digest,checkpoint_digest,event FROM broker_journal "
                 "WHERE sequence=3");
       },
       "Integrity"},
      {"an extra row, head moved",
       [](Db& db) {
         db.Exec("INSERT INTO broker_journal SELECT 4,digest,digest,checkpoint_digest,event FROM broker_journal "
                 "WHERE sequence=3");
         db.Exec("UPDATE broker_meta SET sequence=4");
         // The insert copied row 3's digest into `previous` of row 4, which is the starting link
         // Rechain needs. It then gives row 4 its own digest and moves head_digest to it.
         Rechain(db, 4);
       },
       "ok"},
      {"a changed anchor digest",
       [](Db& db) { db.Exec("UPDATE broker_meta SET anchor_digest='" + std::string(64, '1') + "'"); }, "Integrity"},
      {"a changed head digest",
       [](Db& db) { db.Exec("UPDATE broker_meta SET head_digest='" + std::string(64, '1') + "'"); }, "Integrity"},
      {"no meta row", [](Db& db) { db.Exec("DELETE FROM broker_meta"); }, "Integrity"},
      {"head one lower", [](Db& db) { db.Exec("UPDATE broker_meta SET sequence=2"); }, "Integrity"},
      {"head at 2^63 - 1", [](Db& db) { db.Exec("UPDATE broker_meta SET sequence=9223372036854775807"); },
       "Integrity"},
      {"a negative anchor", [](Db& db) { db.Exec("UPDATE broker_meta SET anchor_sequence=-1"); }, "Integrity"},
      {"anchor at the head", [](Db& db) { db.Exec("UPDATE broker_meta SET anchor_sequence=3"); }, "Integrity"},
      {"rows renumbered",
       [](Db& db) { db.Exec("UPDATE broker_journal SET sequence=sequence+10; UPDATE broker_meta SET sequence=13, "
                            "anchor_sequence=10"); },
       "Integrity"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(options_.directory);
    ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
    Build(3);
    {
      // The scope closes this connection before Reopen, as an open store holds an exclusive lock
      // on the file.
      Db db(db_path_);
      c.tamper(db);
    }
    EXPECT_EQ(Reopen(), c.want) << c.name;
  }
}

// The "extra row, head moved" case above shows the chain has no key: a
// tamperer who recomputes the digests is not seen. What is checked is that
// the stored bytes are consistent and canonical.

TEST_F(StoreTest, LimitsOfTheNextStart) {
  Build(5, TestState(2, 2000));
  options_.max_journal_records = 4;
  // Five rows exceed a limit of four. The refusal leaves the file usable, and a limit of exactly
  // five passes.
  EXPECT_EQ(Reopen(), "Integrity");
  options_.max_journal_records = 5;
  EXPECT_EQ(Reopen(), "ok");
  // The checkpoint column is read under the length limit of the new start.
  const size_t stored = Db(db_path_).Blob("SELECT checkpoint FROM broker_meta").size();
  ASSERT_GT(stored, 2048u);
  // 1,024 is the lowest limit CheckStorageOptions accepts, so the refusal comes from the stored
  // size and not from the options.
  options_.max_checkpoint_bytes = 1024;
  EXPECT_EQ(Reopen(), "Unavailable");
  options_.max_checkpoint_bytes = stored;
  EXPECT_EQ(Reopen(), "ok");
}

TEST_F(StoreTest, ACorruptPageIsSeenByTheDatabaseCheck) {
  Build(40);
  int64_t root;
  {
    Db db(db_path_);
    root = db.Int("SELECT rootpage FROM sqlite_schema WHERE name='broker_journal'");
    // Page 1 begins with the 100-byte database header, so the offset used below is right only for
    // a later page.
    ASSERT_GT(root, 1);
  }
  // A first free block past the end of the page: the page's free space no
  // longer adds up, which only the database's own check sees.
  std::fstream f(db_path_, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, and the two bytes at offset 1 of a table page give its first free
  // block. With root 3 the write lands at 2 * 4096 + 1 = 8193. The value written, 65,535, lies far
  // beyond a 4,096-byte page.
  f.seekp((root - 1) * 4096 + 1);
  f.write("\xff\xff", 2);
  f.close();
  EXPECT_EQ(Reopen(), "Integrity");
}

}  // namespace
}  // namespace morix::journal
