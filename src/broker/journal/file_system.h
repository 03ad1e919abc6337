// The file-system calls the journal store makes, behind one interface so a
// test layer can fail any of them (a refused fsync, a status that cannot be
// read, a swapped inode) without touching the real disk's behaviour.
//
//   FileSystem& fs = SystemFileSystem();
//   Result<FileStatus, Errno> st = fs.Lstat("/var/lib/broker");
//   if (!st) ... st.error().value ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace morix::journal {

// An operating-system error number.
struct Errno {
  int value = 0;
};

template <class T>
using SysResult = Result<T, Errno>;
using SysStatus = Result<void, Errno>;

// What the checks read of a file's status.
struct FileStatus {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  nlink_t nlink = 0;
  uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Status without following a final symbolic link.
  virtual SysResult<FileStatus> Lstat(const std::string& path) = 0;
  virtual SysResult<FileStatus> Fstat(int fd) = 0;
  // One level; EEXIST when the path exists.
  virtual SysStatus Mkdir(const std::string& path, mode_t mode) = 0;
  // The absolute path with every link, `.` and `..` resolved.
  virtual SysResult<std::string> RealPath(const std::string& path) = 0;
  // Read-only and close-on-exec; with `follow_final_link` false a final
  // symbolic link is refused.
  virtual SysResult<int> OpenDirectory(const std::string& path, bool follow_final_link) = 0;
  // Read-write, failing when the path exists (a final link included).
  virtual SysResult<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  virtual SysStatus Fchmod(int fd, mode_t mode) = 0;
  // One call; EINTR is the caller's to retry.
  virtual SysStatus Fsync(int fd) = 0;
  virtual void Close(int fd) = 0;
  virtual uid_t EffectiveUid() = 0;
};

// The real calls. Stateless; safe from any thread.
FileSystem& SystemFileSystem();

// An owned descriptor, closed through its file system when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fs_(o.fs_), fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fs_ = o.fs_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) fs_->Close(fd_);
    fd_ = -1;
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

}  // namespace morix::journal
