/*
 * Decides whether the store's directory and files are still private and still the objects recorded
 * at opening. CheckStoreFiles runs from the outside in: the ancestors, the directory, the
 * database, then the side files, stopping at the first refusal. Status is read through the
 * FileSystem interface on each call and nothing is cached, so a result describes only the moment
 * of the check.
 */
#include "broker/journal/file_checks.h"

#include <sys/stat.h>

#include <cerrno>

namespace morix::journal {
namespace {

using runtime::BrokerError;

std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::optional<std::string> LexicalParent(std::string_view path) {
  std::string_view p = TrimTrailingSlashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  // Trimmed again for doubled slashes: "/a//b" is cut to "/a/" and then gives "/a".
  return std::string(TrimTrailingSlashes(p.substr(0, slash)));
}

BrokerStatus CheckAncestors(FileSystem& fs, std::string_view path) {
  const uid_t euid = fs.EffectiveUid();
  // Climbs one component at a time: "/a/b", "/a", "/", then nothing, which ends the loop with
  // success.
  std::optional<std::string> at = std::string(path);
  while (at) {
    auto st = fs.Lstat(*at);
    if (!st) return BrokerError::kUnavailable;
    if (st->uid != 0 && st->uid != euid) return BrokerError::kUnavailable;
    if (S_ISDIR(st->mode)) {
      // The sticky bit excuses shared write access, since it keeps other users from renaming or
      // removing entries they do not own: 01777 passes, 0775 does not.
      if ((st->mode & S_ISVTX) == 0 && (st->mode & (S_IWGRP | S_IWOTH)) != 0) return BrokerError::kUnavailable;
    } else if (!S_ISLNK(st->mode)) {
      return BrokerError::kUnavailable;
    }
    at = LexicalParent(*at);
  }
  return {};
}

BrokerResult<FileStatus> CheckPrivateFile(FileSystem& fs, const std::string& path, uint64_t limit) {
  auto st = fs.Lstat(path);
  if (!st) return BrokerError::kUnavailable;
  // The whole mode is compared, type bits included, so a directory, a symbolic link or an extra
  // permission bit fails here. A link count other than 1 would mean the file can also be reached
  // under another name.
  if (st->uid != fs.EffectiveUid() || st->mode != kPrivateFileMode || st->nlink != 1) {
    return BrokerError::kUnavailable;
  }
  if (st->size > limit) return BrokerError::kQuota;
  return *st;
}

BrokerStatus CheckStoreFiles(FileSystem& fs, const StoreFiles& files, uint64_t limit) {
  std::optional<std::string> dir = LexicalParent(files.database_path);
  // A bare file name has the parent "", which is refused along with a path that has no parent.
  if (!dir || dir->empty()) return BrokerError::kUnavailable;
  MORIX_TRY(CheckAncestors(fs, *dir));
  auto dst = fs.Lstat(*dir);
  if (!dst) return BrokerError::kUnavailable;
  if (dst->mode != kPrivateDirectoryMode || dst->uid != fs.EffectiveUid() ||
      dst->device != files.directory_device || dst->inode != files.directory_inode) {
    return BrokerError::kUnavailable;
  }
  auto db = CheckPrivateFile(fs, files.database_path, limit);
  if (!db) return db.error();
  if (db->device != files.database_device || db->inode != files.database_inode) {
    return BrokerError::kUnavailable;
  }
  // A write-ahead log or shared memory would mean another journal mode ran
  // on this file; only the rollback journal of our own mode may exist.
  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    std::string side = files.database_path + std::string(suffix);
    auto st = fs.Lstat(side);
    if (!st) {
      // Only a side file that does not exist may be skipped; any other error leaves its state
      // unknown and is refused.
      if (st.error().value == ENOENT) continue;
      return BrokerError::kUnavailable;
    }
    if (suffix != "-journal") return BrokerError::kUnavailable;
    // The journal can hold every page of a database at its limit, plus its
    // header.
    uint64_t side_limit = limit > UINT64_MAX - kJournalSideFileAllowance ? UINT64_MAX
                                                                         : limit + kJournalSideFileAllowance;
    auto j = CheckPrivateFile(fs, side, side_limit);
    if (!j) return j.error();
  }
  return {};
}

BrokerStatus FsyncRetrying(FileSystem& fs, int fd) {
  for (;;) {
    auto r = fs.Fsync(fd);
    if (r) return {};
    if (r.error().value != EINTR) return BrokerError::kUnavailable;
  }
}

}  // namespace morix::journal
