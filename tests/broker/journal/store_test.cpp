/*
 * Opens broker stores in a temporary directory and checks what a first start writes, what a later
 * start recovers, and which options, directories, files and schemas are refused. The fixture's
 * `options_` lead to an opened store with an `existing` flag; a new store takes its first entry at
 * once, while the test of an existing one runs RecoverStore before it appends. Stored rows are
 * read or altered through a separate `Db` connection, which has to wait until the store is closed
 * because of its exclusive lock. Tables of cases share one path, so their loops rebuild or restore
 * it between rows.
 */
#include "broker/journal/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "broker/journal/fault_fs.h"
#include "broker/journal/store_fixture.h"

namespace morix::journal {
namespace {

using runtime::BrokerError;

constexpr uid_t kStranger = 54321;

TEST(CheckStorageOptions, Ranges) {
  struct Case {
    const char* name;
    BrokerStorageOptions o;
    const char* want;
  };
  // Starts from the defaults plus a valid directory, so that each row fails or passes on the
  // values it changes itself.
  auto with = [](auto change) {
    BrokerStorageOptions o;
    o.directory = "/var/lib/broker";
    change(o);
    return o;
  };
  // The NUL row gives its length, 7, because a string built from the literal alone would stop at
  // "/var", a valid directory.
  Case cases[] = {
      {"defaults", with([](auto&) {}), "ok"},
      {"empty directory", with([](auto& o) { o.directory = ""; }), "InvalidInput"},
      {"relative directory", with([](auto& o) { o.directory = "var/lib"; }), "InvalidInput"},
      {"NUL in the directory", with([](auto& o) { o.directory = std::string("/var\0/x", 7); }), "InvalidInput"},
      {"checkpoint 1,023", with([](auto& o) { o.max_checkpoint_bytes = 1023; }), "InvalidInput"},
      {"checkpoint 1,024", with([](auto& o) { o.max_checkpoint_bytes = 1024; }), "ok"},
      {"checkpoint 512 MiB", with([](auto& o) {
         // 536,870,912 is 512 * 1,048,576. The database limit has a floor that grows with the
         // checkpoint limit, so it is raised to its own maximum, 2 GiB, to leave the checkpoint
         // limit as the only value under test.
         o.max_checkpoint_bytes = 536870912;
         o.max_database_bytes = 2147483648;
       }),
       "ok"},
      {"checkpoint 512 MiB + 1", with([](auto& o) {
         o.max_checkpoint_bytes = 536870913;
         o.max_database_bytes = 2147483648;
       }),
       "InvalidInput"},
      {"database at its floor", with([](auto& o) { o.max_database_bytes = 134283264; }), "ok"},
      {"database below its floor", with([](auto& o) { o.max_database_bytes = 134283263; }), "InvalidInput"},
      {"database 2 GiB + 1", with([](auto& o) { o.max_database_bytes = 2147483649; }), "InvalidInput"},
      {"records 0", with([](auto& o) { o.max_journal_records = 0; }), "InvalidInput"},
      {"records 1", with([](auto& o) { o.max_journal_records = 1; }), "ok"},
      {"records 4,096", with([](auto& o) { o.max_journal_records = 4096; }), "ok"},
      {"records 4,097", with([](auto& o) { o.max_journal_records = 4097; }), "InvalidInput"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(CheckStorageOptions(c.o)), c.want) << c.name;
}

TEST_F(StoreTest, ANewStoreHoldsTheSchemaAndItsFirstEntry) {
  const State state = TestState(3);
  {
    auto opened = Open();
    ASSERT_TRUE(opened) << Outcome(opened);
    EXPECT_FALSE(opened->existing);
    EXPECT_EQ(opened->store.head_sequence(), 0);
    // An empty journal is at sequence 0 with the fixed starting digest, which becomes the
    // `previous` of entry 1.
    EXPECT_EQ(opened->store.head_digest(), kChainStart);
    auto r = AppendEvent(opened->store, StartEvent(), kEpoch, CaptureOf(state));
    ASSERT_TRUE(r);
    EXPECT_EQ(opened->store.head_sequence(), 1);
    // The rollback journal of the exclusive mode stays, empty, while open.
    struct stat st;
    ASSERT_EQ(::lstat((db_path_ + "-journal").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
  struct stat st;
  ASSERT_EQ(::lstat(db_path_.c_str(), &st), 0);
  // st_mode holds the file type as well: 0100000 for a regular file plus 0600, so the comparison
  // also rules out special bits.
  EXPECT_EQ(st.st_mode, 0100600u);
  EXPECT_NE(::lstat((db_path_ + "-journal").c_str(), &st), 0);

  // Opened only now, since the store of the scope above would have kept this connection out.
  Db db(db_path_);
  // This number and the version are written by hand in the tests that build their own files below,
  // so a change to either has to be made there too.
  EXPECT_EQ(db.Int("PRAGMA application_id"), 1297242178);
  EXPECT_EQ(db.Int("PRAGMA user_version"), 1);
  // SQLite keeps the text of a CREATE statement, so this compares the spelling, white space
  // included, and not just the columns.
  EXPECT_EQ(db.Text("SELECT sql FROM sqlite_schema WHERE name='broker_meta'"), kCreateMeta);
  EXPECT_EQ(db.Text("SELECT sql FROM sqlite_schema WHERE name='broker_journal'"), kCreateJournal);
  EXPECT_EQ(db.Int("SELECT count(*) FROM sqlite_schema"), 2);

  const std::string event = *EncodeEvent(StartEvent());
  const std::string checkpoint = *EncodeCheckpoint(Sealed(state), kMaxCheckpointLimit);
  const std::string ckd = *Sha256Hex(checkpoint);
  // The expected digest is worked out apart from the store: the encoded checkpoint gives `ckd`,
  // and sequence 1, the chain's start, `ckd` and the event give the digest that both the row and
  // the meta head must hold.
  const std::string digest = *JournalEntryDigest(1, kChainStart, ckd, event);
  EXPECT_EQ(db.Int("SELECT count(*) FROM broker_journal"), 1);
  EXPECT_EQ(db.Int("SELECT sequence FROM broker_journal"), 1);
  EXPECT_EQ(db.Text("SELECT previous FROM broker_journal"), kChainStart);
  EXPECT_EQ(db.Text("SELECT digest FROM broker_journal"), digest);
  EXPECT_EQ(db.Text("SELECT checkpoint_digest FROM broker_journal"), ckd);
  EXPECT_EQ(db.Blob("SELECT event FROM broker_journal"), event);
  EXPECT_EQ(db.Text("SELECT typeof(event) FROM broker_journal"), "blob");
  EXPECT_EQ(db.Int("SELECT sequence FROM broker_meta WHERE id=1"), 1);
  // The anchor is the position just before the oldest row: with anchor 0 the first row is 1, and
  // its `previous` equals the anchor digest.
  EXPECT_EQ(db.Int("SELECT anchor_sequence FROM broker_meta"), 0);
  EXPECT_EQ(db.Text("SELECT anchor_digest FROM broker_meta"), kChainStart);
  EXPECT_EQ(db.Text("SELECT head_digest FROM broker_meta"), digest);
  EXPECT_EQ(db.Text("SELECT checkpoint_digest FROM broker_meta"), ckd);
  EXPECT_EQ(db.Blob("SELECT checkpoint FROM broker_meta"), checkpoint);
  EXPECT_EQ(db.Text("SELECT typeof(checkpoint) FROM broker_meta"), "blob");
}

TEST_F(StoreTest, ASecondOpenRecoversTheHeadAndTheCheckpoint) {
  const State state = TestState(3);
  Build(3, state);
  auto opened = Open();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->existing);
  auto env = RecoverStore(opened->store);
  ASSERT_TRUE(env) << Outcome(env);
  EXPECT_EQ(*env, Sealed(state));
  EXPECT_EQ(opened->store.head_sequence(), 3);
  {
    // The exclusive lock keeps every other connection out while the store is open.
    Db peek(db_path_);
    sqlite3_stmt* s = nullptr;
    // Preparing a query makes SQLite read the schema, which already needs a shared lock, so the
    // call fails before any step. `s` then stays null, which sqlite3_finalize accepts.
    EXPECT_EQ(sqlite3_prepare_v2(peek.get(), "SELECT count(*) FROM broker_journal", -1, &s, nullptr), SQLITE_BUSY);
    sqlite3_finalize(s);
  }
  auto r = AppendEvent(opened->store, StartEvent(EventOperation::kResume), kEpoch, CaptureOf(state));
  ASSERT_TRUE(r);
  EXPECT_EQ(opened->store.head_sequence(), 4);
}

TEST_F(StoreTest, TablesWithoutAMetaRowAreRefused) {
  // What a first start leaves when it fails between the schema and its
  // first entry: it cannot be told from a truncated store.
  { ASSERT_TRUE(Open()); }
  // The store opened above was a temporary, gone at the end of its statement, so its lock is
  // released. It left both tables but no entry, and so no row in broker_meta.
  EXPECT_EQ(Reopen(), "Integrity");
}

TEST_F(StoreTest, DirectoryRefusals) {
  struct Case {
    const char* name;
    mode_t mode;
    bool stranger;
    const char* want;
  } cases[] = {
      {"0700", 0700, false, "ok"},
      {"0750", 0750, false, "Unavailable"},
      {"0701", 0701, false, "Unavailable"},
      {"0700 and sticky", 01700, false, "Unavailable"},
      {"0700 and set-group-id", 02700, false, "Unavailable"},
      {"owned by another user", 0700, true, "Unavailable"},
  };
  for (const Case& c : cases) {
    // Only root can give the directory away. Root could normally still use it, so the refusal
    // comes from a comparison of owners and not from a failed access.
    if (c.stranger && ::geteuid() != 0) continue;
    ASSERT_EQ(::chmod(options_.directory.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(options_.directory.c_str(), c.stranger ? kStranger : ::geteuid(), 0), 0);
    EXPECT_EQ(Outcome(Open()), c.want) << c.name;
    ::unlink(db_path_.c_str());
  }
  // The directory itself may not be a link, even to a good directory.
  ASSERT_EQ(::chmod(options_.directory.c_str(), 0700), 0);
  // The last row may have left the directory to the other user, which would spoil the link checks
  // below.
  ASSERT_EQ(::chown(options_.directory.c_str(), ::geteuid(), 0), 0);
  ASSERT_EQ(::symlink(options_.directory.c_str(), (tmp_ / "alias").c_str()), 0);
  BrokerStorageOptions linked = options_;
  linked.directory = tmp_ / "alias";
  EXPECT_EQ(Outcome(OpenStoreDatabase(linked, SystemFileSystem())), "Unavailable");
  // A link among the ancestors is followed when it and the canonical path pass.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (tmp_ / "up").c_str()), 0);
  linked.directory = tmp_ / "up/store";
  auto through = OpenStoreDatabase(linked, SystemFileSystem());
  ASSERT_TRUE(through) << Outcome(through);
  // "up" points to the temporary directory itself, so up/store is the fixture's own store
  // directory, and the path kept is the one with the link resolved.
  EXPECT_EQ(through->store.files().database_path, db_path_);
}

TEST_F(StoreTest, CreatingTheDirectory) {
  BrokerStorageOptions o = options_;
  o.directory = tmp_ / "made";
  EXPECT_EQ(Outcome(OpenStoreDatabase(o, SystemFileSystem())), "Unavailable");  // missing
  o.create_directory = true;
  // Even a umask that takes the owner's bits leaves the modes exact.
  mode_t old = ::umask(0277);
  // Under this umask a plain mkdir with 0700 would give 0500 and a file created with 0600 would
  // get 0400, so the exact modes checked below have to be set after creation. The old umask is put
  // back before the assertion, which could leave the test early.
  auto made = OpenStoreDatabase(o, SystemFileSystem());
  ::umask(old);
  ASSERT_TRUE(made) << Outcome(made);
  EXPECT_FALSE(made->existing);
  struct stat st;
  ASSERT_EQ(::lstat(o.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040700u);
  ASSERT_EQ(::lstat((o.directory + "/broker.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100600u);

  // An existing directory is taken as it is, and not changed.
  ASSERT_EQ(::chmod(options_.directory.c_str(), 0750), 0);
  BrokerStorageOptions existing = options_;
  existing.create_directory = true;
  EXPECT_EQ(Outcome(OpenStoreDatabase(existing, SystemFileSystem())), "Unavailable");
  ASSERT_EQ(::lstat(options_.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040750u);

  BrokerStorageOptions root;
  root.directory = "/";
  root.create_directory = true;
  // The root has no parent to be made in, so asking to create it is an error of input and not of
  // the file system.
  EXPECT_EQ(Outcome(OpenStoreDatabase(root, SystemFileSystem())), "InvalidInput");
  // Only the last component is created; a missing parent is not.
  o.directory = tmp_ / "missing/made";
  EXPECT_EQ(Outcome(OpenStoreDatabase(o, SystemFileSystem())), "Unavailable");
}

TEST_F(StoreTest, FileSystemFailuresWhileOpening) {
  const std::string dir = options_.directory;
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> arm;
    // The flag also decides what a fault hits. "parent not flushed" and "file not flushed" arm the
    // same FailFsync(EIO, 1) and differ only here.
    bool create;
    const char* want = "Unavailable";
  } cases[] = {
      {"nothing failing, directory made", [](FaultFileSystem&) {}, true, "ok"},
      {"nothing failing", [](FaultFileSystem&) {}, false, "ok"},
      {"parent not flushed", [](FaultFileSystem& fs) { fs.FailFsync(EIO, 1); }, true},
      {"directory not made", [](FaultFileSystem& fs) { fs.FailMkdir(EACCES); }, true},
      {"parent not resolved", [&](FaultFileSystem& fs) { fs.FailRealPath(tmp_.path(), ELOOP); }, true},
      {"directory not resolved", [&](FaultFileSystem& fs) { fs.FailRealPath(dir, ENOMEM); }, false},
      {"directory not opened", [&](FaultFileSystem& fs) { fs.FailOpenDirectory(dir, EMFILE); }, false},
      {"file not created", [](FaultFileSystem& fs) { fs.FailCreate(ENOSPC); }, false},
      {"mode not set", [](FaultFileSystem& fs) { fs.FailFchmod(EPERM); }, false},
      {"file not flushed", [](FaultFileSystem& fs) { fs.FailFsync(EIO, 1); }, false},
      {"status unreadable", [&](FaultFileSystem& fs) { fs.FailLstat(dir + "/broker.sqlite3", EACCES); }, false},
      {"status gone between the checks",
       [&](FaultFileSystem& fs) { fs.FailLstat(dir + "/broker.sqlite3", EIO, 2); }, false},
  };
  for (const Case& c : cases) {
    ::unlink(db_path_.c_str());
    ::rmdir(options_.directory.c_str());
    // This also checks the clean-up: rmdir fails on a directory that is not empty, so another file
    // left by the previous case would make this mkdir fail with EEXIST.
    ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
    if (c.create) ::rmdir(options_.directory.c_str());
    BrokerStorageOptions o = options_;
    o.create_directory = c.create;
    FaultFileSystem fs;
    c.arm(fs);
    EXPECT_EQ(Outcome(OpenStoreDatabase(o, fs)), c.want) << c.name;
  }
}

TEST_F(StoreTest, DatabaseFileRefusals) {
  Build(1);
  struct Case {
    const char* name;
    // The cases share the one store built above, so `undo` has to bring back exactly the state
    // `change` found.
    std::function<void()> change;
    std::function<void()> undo;
    const char* want;
  } cases[] = {
      {"mode 0644", [&] { ::chmod(db_path_.c_str(), 0644); }, [&] { ::chmod(db_path_.c_str(), 0600); }, "Unavailable"},
      {"mode 0640", [&] { ::chmod(db_path_.c_str(), 0640); }, [&] { ::chmod(db_path_.c_str(), 0600); }, "Unavailable"},
      {"a second link", [&] { ::link(db_path_.c_str(), (tmp_ / "second").c_str()); },
       [&] { ::unlink((tmp_ / "second").c_str()); }, "Unavailable"},
      {"a -wal file", [&] { ::close(::open((db_path_ + "-wal").c_str(), O_CREAT | O_WRONLY, 0600)); },
       [&] { ::unlink((db_path_ + "-wal").c_str()); }, "Unavailable"},
      {"a -shm file", [&] { ::close(::open((db_path_ + "-shm").c_str(), O_CREAT | O_WRONLY, 0600)); },
       [&] { ::unlink((db_path_ + "-shm").c_str()); }, "Unavailable"},
      {"a link in its place",
       [&] {
         ::rename(db_path_.c_str(), (tmp_ / "real.sqlite3").c_str());
         ::symlink((tmp_ / "real.sqlite3").c_str(), db_path_.c_str());
       },
       [&] {
         ::unlink(db_path_.c_str());
         ::rename((tmp_ / "real.sqlite3").c_str(), db_path_.c_str());
       },
       "Unavailable"},
  };
  for (const Case& c : cases) {
    c.change();
    auto opened = Open();
    EXPECT_EQ(Outcome(opened), c.want) << c.name;
    c.undo();
  }
  // The file is a few pages; a limit of fewer bytes is Quota.
  options_.max_checkpoint_bytes = 1024;
  // 67,584 is 2 * 1,024 + 65,536. It is low enough to exceed with a small file, yet accepted as an
  // option, so the result is Quota and not InvalidInput.
  options_.max_database_bytes = 67584;
  {
    Db db(db_path_);
    // The blob needs at least 25 pages of 4,096 bytes. Dropping the table puts them on the free
    // list without shrinking the file, so the schema is back to two tables while the file stays
    // above the limit.
    db.Exec("CREATE TABLE filler (x BLOB); INSERT INTO filler VALUES (zeroblob(100000)); DROP TABLE filler;");
  }
  EXPECT_EQ(Outcome(Open()), "Quota");
}

TEST_F(StoreTest, AnEmptyFileLeftBehindIsRefused) {
  ::close(::open(db_path_.c_str(), O_CREAT | O_WRONLY, 0600));
  // SQLite would take a file of zero bytes for a new database; the store does not adopt a file it
  // finds without a schema.
  EXPECT_EQ(Outcome(Open()), "Unavailable");
}

TEST_F(StoreTest, SchemaMismatches) {
  struct Case {
    const char* name;
    const char* sql;
    // The UNIQUE row differs from the other extra objects: SQLite records the index it makes by
    // itself with a NULL in the `sql` column.
    const char* want;
  } cases[] = {
      {"an extra table", "CREATE TABLE extra (x INTEGER)", "Integrity"},
      {"an index", "CREATE INDEX by_digest ON broker_journal(digest)", "Integrity"},
      {"an automatic index", "CREATE TABLE u (x TEXT UNIQUE)", "Unavailable"},
      {"a trigger", "CREATE TRIGGER t AFTER DELETE ON broker_meta BEGIN SELECT 1; END", "Integrity"},
      {"a view", "CREATE VIEW v AS SELECT 1", "Integrity"},
      {"another application id", "PRAGMA application_id=1", "Integrity"},
      {"user version 2", "PRAGMA user_version=2", "Integrity"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(options_.directory);
    ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
    Build(1);
    {
      Db db(db_path_);
      db.Exec(c.sql);
    }
    EXPECT_EQ(Outcome(Open()), c.want) << c.name;
  }
  // A table spelled with other white space is another statement.
  std::filesystem::remove_all(options_.directory);
  ASSERT_EQ(::mkdir(options_.directory.c_str(), 0700), 0);
  {
    ::close(::open(db_path_.c_str(), O_CREAT | O_WRONLY, 0600));
    Db db(db_path_);
    db.Exec(std::string(kCreateJournal));
    std::string meta(kCreateMeta);
    // One more space after the comma leaves the table's meaning unchanged. The journal table, the
    // ids and the file mode are all right, so only the stored text can cause the refusal.
    meta.replace(meta.find(", sequence"), 2, ",  ");
    db.Exec(meta);
    db.Exec("PRAGMA application_id=1297242178; PRAGMA user_version=1");
  }
  EXPECT_EQ(Outcome(Open()), "Integrity");
}

TEST_F(StoreTest, AnotherPageSizeIsRefused) {
  ::close(::open(db_path_.c_str(), O_CREAT | O_WRONLY, 0600));
  {
    Db db(db_path_);
    db.Exec("PRAGMA page_size=8192");
    db.Exec(std::string(kCreateMeta) + ";" + kCreateJournal);
    db.Exec("PRAGMA application_id=1297242178; PRAGMA user_version=1");
  }
  EXPECT_EQ(Outcome(Open()), "Integrity");
}

}  // namespace
}  // namespace morix::journal
