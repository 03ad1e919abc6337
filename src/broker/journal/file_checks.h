// The checks that keep the store's directory and files private to the user
// the broker runs as and the very objects it opened. They read status
// without following a final symbolic link and change nothing on disk; every
// refusal is Unavailable except a file over its size, which is Quota.
//
//   MORIX_TRY(CheckAncestors(fs, "/var/lib/broker"));
//   MORIX_TRY(CheckStoreFiles(fs, store.files(), options.max_database_bytes));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/journal/file_system.h"
#include "broker_worker/base/error.h"

namespace morix::journal {

using runtime::BrokerResult;
using runtime::BrokerStatus;

inline constexpr mode_t kPrivateDirectoryMode = 040700;
inline constexpr mode_t kPrivateFileMode = 0100600;
inline constexpr uint64_t kJournalSideFileAllowance = 1048576;

// The store's files as recorded when it was opened; later checks compare
// against them, so a replaced directory or file shows at the next check.
struct StoreFiles {
  std::string database_path;  // the canonical directory joined with the file name
  dev_t database_device = 0;
  ino_t database_inode = 0;
  dev_t directory_device = 0;
  ino_t directory_inode = 0;
  UniqueFd directory;  // kept open to flush the directory
};

// The path without its last component, with nothing resolved: "/a/b" gives
// "/a", "/a" gives "/", "a" gives "" and "/" has none. Trailing slashes
// belong to the last component.
std::optional<std::string> LexicalParent(std::string_view path);

// The path itself and every lexical parent up to the root: each owned by
// root or the effective user, and either a symbolic link (not followed) or a
// directory not writable by group or others unless sticky. Unavailable
// otherwise, or when a status cannot be read (so a relative path fails at
// the empty path).
BrokerStatus CheckAncestors(FileSystem& fs, std::string_view path);

// A regular file of mode exactly 0100600, one link, owned by the effective
// user (Unavailable otherwise, a symbolic link included) and at most
// `limit` bytes (Quota). Returns the status it read.
BrokerResult<FileStatus> CheckPrivateFile(FileSystem& fs, const std::string& path, uint64_t limit);

// In this order: the directory's ancestors, the directory (040700, owner,
// recorded identity), the database file (CheckPrivateFile with `limit`,
// recorded identity), then the side files: `-journal` may exist within
// `limit` + 1 MiB, `-wal` and `-shm` never.
BrokerStatus CheckStoreFiles(FileSystem& fs, const StoreFiles& files, uint64_t limit);

// fsync, repeated while a signal interrupts it; Unavailable on any other
// failure.
BrokerStatus FsyncRetrying(FileSystem& fs, int fd);

}  // namespace morix::journal
