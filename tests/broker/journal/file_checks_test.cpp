/*
 * Tests the path, ownership, mode, size and identity checks made on a store's files, and the
 * retrying fsync, against real files in a temporary directory. Most checks run on
 * SystemFileSystem; FaultFileSystem serves where the disk cannot easily supply the condition, such
 * as another effective uid, a failing lstat or an interrupted fsync. Outcome turns each result
 * into text, "ok" or the error's name, which the tables compare. The store tests record the device
 * and inode of the directory and database, change something on disk, and check again. Cases that
 * need a foreign owner run only as root.
 */
#include "broker/journal/file_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "broker/journal/fault_fs.h"
#include "broker/journal/outcome.h"
#include "broker/journal/temp_dir.h"

namespace morix::journal {
namespace {

using runtime::BrokerError;

// Has to be neither root nor the user running the tests, or the foreign-owner cases would prove
// nothing.
constexpr uid_t kStranger = 54321;

bool IsRoot() { return ::geteuid() == 0; }

void WriteFile(const std::string& path, size_t size, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so all bytes are in the file before its mode is set and
    // its size is checked.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
  }
  ::chmod(path.c_str(), mode);
}

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // mkdir applies the umask to its mode, so the exact bits, such as 0777 or 01777, are set by
  // chmod.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LexicalParent, CutsTheLastComponentOnly) {
  // An empty parent differs from none: "a" has the parent "", while "/", "//" and "" have none.
  // Repeated and trailing slashes are dropped, and ".." is cut like an ordinary name, not
  // resolved.
  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
  } cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/", nullptr}, {"//", nullptr}, {"/a/b/", "/a"},
      {"/a//b", "/a"}, {"a", ""},  {"a/b", "a"},   {"", nullptr},   {"/a/..", "/a"},
  };
  for (const Case& c : cases) {
    auto p = LexicalParent(c.path);
    if (!c.parent) {
      EXPECT_FALSE(p.has_value()) << c.path;
    } else {
      ASSERT_TRUE(p.has_value()) << c.path;
      EXPECT_EQ(*p, c.parent) << c.path;
    }
  }
}

TEST(CheckAncestors, ModesOfDirectoriesOnThePath) {
  TempDir tmp;
  // Write permission for group or others is refused unless the sticky bit is set: 0775 fails
  // through the group and 0757 through others, while 01777 grants both and passes.
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {0755, "ok"},   {0700, "ok"},          {01777, "ok"},          {01770, "ok"},
      {0775, "Unavailable"}, {0757, "Unavailable"}, {0777, "Unavailable"}, {0720, "Unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = tmp / ("d" + std::to_string(n++));
    MakeDir(dir, c.mode);
    std::string below = dir + "/x";
    // Its own mode is acceptable, so a refusal of this path can only come from the directory above
    // it.
    MakeDir(below, 0700);
    EXPECT_EQ(Outcome(CheckAncestors(SystemFileSystem(), below)), c.want) << std::oct << c.mode;
    // The path itself is examined as well.
    EXPECT_EQ(Outcome(CheckAncestors(SystemFileSystem(), dir)), c.want) << std::oct << c.mode;
  }
}

TEST(CheckAncestors, KindsAndMissingComponents) {
  TempDir tmp;
  WriteFile(tmp / "file", 1);
  MakeDir(tmp / "dir", 0700);
  ASSERT_EQ(::symlink("/nonexistent/target", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "dir").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Nothing is created inside dir, so the path below the link names a missing entry.
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {tmp / "dir", "ok"},
      // A link passes whatever its target; callers check the canonical path.
      {tmp / "dangling", "ok"},
      {tmp / "link", "ok"},
      {tmp / "link/below-a-link-is-followed", "Unavailable"},
      {tmp / "file", "Unavailable"},
      {tmp / "fifo", "Unavailable"},
      {tmp / "missing", "Unavailable"},
      {tmp / "missing/deeper", "Unavailable"},
      {"relative/path", "Unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(CheckAncestors(SystemFileSystem(), c.path)), c.want) << c.path;
}

TEST(CheckAncestors, OwnersOtherThanRootOrTheUserFail) {
  if (!IsRoot()) GTEST_SKIP() << "needs chown";
  TempDir tmp;
  MakeDir(tmp / "theirs", 0755);
  MakeDir(tmp / "theirs/mine", 0700);
  // The last component still belongs to the caller; the foreign owner in the middle of the path is
  // enough to fail it.
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(Outcome(CheckAncestors(SystemFileSystem(), tmp / "theirs/mine")), "Unavailable");

  MakeDir(tmp / "good", 0700);
  ASSERT_EQ(::symlink((tmp / "good").c_str(), (tmp / "their-link").c_str()), 0);
  // lchown changes the link itself and not its target, so the refusal comes from the link's owner.
  ASSERT_EQ(::lchown((tmp / "their-link").c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(Outcome(CheckAncestors(SystemFileSystem(), tmp / "their-link")), "Unavailable");

  // The same tree checked by a user who owns it passes (root owns /tmp).
  FaultFileSystem fs;
  // Only the checks see this uid. The chown calls that follow still need the process's own root
  // rights.
  fs.SetEffectiveUid(kStranger);
  ASSERT_EQ(::chown((tmp / "theirs/mine").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(tmp.path().c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(Outcome(CheckAncestors(fs, tmp / "theirs/mine")), "ok");
}

TEST(CheckPrivateFile, ModeLinksOwnerAndSize) {
  TempDir tmp;
  WriteFile(tmp / "f", 100);
  EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "f", 100)), "ok");
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99, and as Quota, unlike the other
  // refusals.
  EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "f", 99)), "Quota");
  auto st = CheckPrivateFile(SystemFileSystem(), tmp / "f", 100);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 100u);

  // Only exactly 0600 passes. A narrower mode such as 0400 is refused too, as are the setuid,
  // setgid and sticky bits.
  struct Case {
    mode_t mode;
    const char* want;
  } modes[] = {{0600, "ok"}, {0640, "Unavailable"}, {0644, "Unavailable"}, {04600, "Unavailable"},
               {02600, "Unavailable"}, {01600, "Unavailable"}, {0400, "Unavailable"}, {0700, "Unavailable"}};
  for (const Case& c : modes) {
    ASSERT_EQ(::chmod((tmp / "f").c_str(), c.mode), 0);
    EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "f", 1000)), c.want) << std::oct << c.mode;
  }
  ASSERT_EQ(::chmod((tmp / "f").c_str(), 0600), 0);

  // A second hard link raises the link count to 2. It is removed again so that the later refusals
  // have their own cause.
  ASSERT_EQ(::link((tmp / "f").c_str(), (tmp / "second").c_str()), 0);
  EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "f", 1000)), "Unavailable");
  ASSERT_EQ(::unlink((tmp / "second").c_str()), 0);

  ASSERT_EQ(::symlink((tmp / "f").c_str(), (tmp / "alias").c_str()), 0);
  // The link itself is examined, although the file it points to would pass.
  EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "alias", 1000)), "Unavailable");
  EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "missing", 1000)), "Unavailable");

  // This comes last because the file keeps its foreign owner; the checks above run for any user.
  if (IsRoot()) {
    ASSERT_EQ(::chown((tmp / "f").c_str(), kStranger, kStranger), 0);
    EXPECT_EQ(Outcome(CheckPrivateFile(SystemFileSystem(), tmp / "f", 1000)), "Unavailable");
  }
}

// A store directory with its database file, recorded as an open records it.
class StoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_ / "store";
    MakeDir(dir_, 0700);
    db_ = dir_ + "/broker.sqlite3";
    WriteFile(db_, 4096);
    Record();
  }
  // Device and inode together identify a file whatever its name. Calling this again accepts
  // whatever now lies at the two paths as the store.
  void Record() {
    struct stat d, f;
    ASSERT_EQ(::lstat(dir_.c_str(), &d), 0);
    ASSERT_EQ(::lstat(db_.c_str(), &f), 0);
    files_.database_path = db_;
    files_.directory_device = d.st_dev;
    files_.directory_inode = d.st_ino;
    files_.database_device = f.st_dev;
    files_.database_inode = f.st_ino;
  }
  // The default limit is twice the 4096-byte database, so size plays no part unless a test passes
  // a smaller limit.
  std::string Check(uint64_t limit = 8192) { return Outcome(CheckStoreFiles(SystemFileSystem(), files_, limit)); }

  TempDir tmp_;
  std::string dir_, db_;
  StoreFiles files_;
};

TEST_F(StoreFilesTest, AGoodStorePasses) {
  EXPECT_EQ(Check(), "ok");
  EXPECT_EQ(Check(4096), "ok");
  EXPECT_EQ(Check(4095), "Quota");
}

TEST_F(StoreFilesTest, SideFiles) {
  // A journal may exceed the database limit by 1 MiB: with 8192, a size of 1056768 passes and one
  // byte more is Quota. The -wal and -shm files are refused even when empty, so their presence
  // alone is enough.
  struct Case {
    const char* suffix;
    size_t size;
    mode_t mode;
    const char* want;
  } cases[] = {
      {"-journal", 0, 0600, "ok"},
      {"-journal", 8192 + 1048576, 0600, "ok"},
      {"-journal", 8192 + 1048576 + 1, 0600, "Quota"},
      {"-journal", 10, 0644, "Unavailable"},
      {"-wal", 0, 0600, "Unavailable"},
      {"-shm", 0, 0600, "Unavailable"},
  };
  for (const Case& c : cases) {
    std::string side = db_ + c.suffix;
    WriteFile(side, c.size, c.mode);
    EXPECT_EQ(Check(8192), c.want) << c.suffix << " " << c.size;
    ::unlink(side.c_str());
  }
  // A side file whose status cannot be read is not taken for missing.
  FaultFileSystem fs;
  // The loop has removed its side files, so the injected EACCES is the only thing wrong with this
  // store.
  fs.FailLstat(db_ + "-journal", EACCES);
  EXPECT_EQ(Outcome(CheckStoreFiles(fs, files_, 8192)), "Unavailable");
}

TEST_F(StoreFilesTest, AReplacedFileOrDirectoryIsSeen) {
  // Same mode and owner, new inode.
  WriteFile(dir_ + "/copy", 4096);
  ASSERT_EQ(::rename((dir_ + "/copy").c_str(), db_.c_str()), 0);
  EXPECT_EQ(Check(), "Unavailable");
  Record();
  EXPECT_EQ(Check(), "ok");

  ASSERT_EQ(::rename(dir_.c_str(), (tmp_ / "old").c_str()), 0);
  MakeDir(dir_, 0700);
  // Renaming keeps the inode, so the recorded database file is back in place and only the
  // directory differs from the record.
  ASSERT_EQ(::rename((tmp_ / "old/broker.sqlite3").c_str(), db_.c_str()), 0);
  EXPECT_EQ(Check(), "Unavailable");
}

TEST_F(StoreFilesTest, DirectoryModeAndAncestors) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(Check(), "Unavailable");
  // Another bit on top of 0700 is refused too, even the sticky bit that CheckAncestors accepts on
  // a shared directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 01700), 0);
  EXPECT_EQ(Check(), "Unavailable");
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(Check(), "ok");
  // The store directory is 0700 again, so this refusal comes from its parent, writable by all
  // without the sticky bit.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
  EXPECT_EQ(Check(), "Unavailable");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0700), 0);
  files_.database_path = "broker.sqlite3";
  EXPECT_EQ(Check(), "Unavailable");
}

TEST(FsyncRetrying, RetriesOnlyInterruptions) {
  TempDir tmp;
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FaultFileSystem fs;
  // Three interrupted calls and then one that succeeds make four. The EIO below adds just one
  // more, which shows that it is not retried.
  fs.FailFsync(EINTR, 3);
  EXPECT_EQ(Outcome(FsyncRetrying(fs, fd)), "ok");
  EXPECT_EQ(fs.fsync_calls(), 4);
  fs.FailFsync(EIO, 1);
  EXPECT_EQ(Outcome(FsyncRetrying(fs, fd)), "Unavailable");
  EXPECT_EQ(fs.fsync_calls(), 5);
  ::close(fd);
  // The descriptor is closed by now, so the real fsync fails with EBADF, which is reported like
  // EIO.
  EXPECT_EQ(Outcome(FsyncRetrying(SystemFileSystem(), fd)), "Unavailable");
}

}  // namespace
}  // namespace morix::journal
