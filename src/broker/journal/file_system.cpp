/*
 * Implements the FileSystem interface with direct system calls, one per method and without
 * retries. A failure comes back as the `errno` read right after the call, before later work can
 * overwrite it. Descriptors are returned as plain integers, so the caller owns them and must close
 * them, for instance through UniqueFd.
 */
#include "broker/journal/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace morix::journal {
namespace {

FileStatus FromStat(const struct stat& st) {
  FileStatus s;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.nlink = st.st_nlink;
  s.size = static_cast<uint64_t>(st.st_size);
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

class SystemFs final : public FileSystem {
 public:
  SysResult<FileStatus> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Errno{errno};
    return FromStat(st);
  }
  SysResult<FileStatus> Fstat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Errno{errno};
    return FromStat(st);
  }
  SysStatus Mkdir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return Errno{errno};
    return {};
  }
  SysResult<std::string> RealPath(const std::string& path) override {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free, also if building the string throws.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return Errno{errno};
    return std::string(resolved.get());
  }
  SysResult<int> OpenDirectory(const std::string& path, bool follow_final_link) override {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Errno{errno};
    return fd;
  }
  SysResult<int> CreateExclusive(const std::string& path, mode_t mode) override {
    // O_EXCL makes the existence test and the creation one atomic step. The process umask can
    // clear bits of `mode`, so a caller that needs exact permissions sets them with Fchmod
    // afterwards.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Errno{errno};
    return fd;
  }
  SysStatus Fchmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) != 0) return Errno{errno};
    return {};
  }
  SysStatus Fsync(int fd) override {
    if (::fsync(fd) != 0) return Errno{errno};
    return {};
  }
  void Close(int fd) override { ::close(fd); }
  uid_t EffectiveUid() override { return ::geteuid(); }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static SystemFs fs;
  return fs;
}

}  // namespace morix::journal
