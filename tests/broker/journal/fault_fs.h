// A file system for tests: the real calls, except those a test arms to
// fail with a chosen error number, for a chosen path or any path.
//
//   FaultFileSystem fs;
//   fs.FailFsync(EINTR, 3);     // the next three fsyncs are interrupted
//   fs.FailLstat("/d/broker.sqlite3", EACCES);
#pragma once

#include <cerrno>
#include <map>
#include <string>

#include "broker/journal/file_system.h"

namespace morix::journal {

class FaultFileSystem final : public FileSystem {
 public:
  // Every status of `path` after the first `after` fails with `err`.
  void FailLstat(const std::string& path, int err, int after = 0) { lstat_[path] = {err, after}; }
  void FailRealPath(const std::string& path, int err) { realpath_[path] = err; }
  // The `times` fsyncs after the next `after` fail with `err`.
  void FailFsync(int err, int times, int after = 0) {
    fsync_err_ = err;
    fsync_times_ = times;
    fsync_after_ = after;
  }
  void FailMkdir(int err) { mkdir_err_ = err; }
  void FailCreate(int err) { create_err_ = err; }
  void FailFchmod(int err) { fchmod_err_ = err; }
  void FailOpenDirectory(const std::string& path, int err) { opendir_[path] = err; }
  void SetEffectiveUid(uid_t uid) {
    uid_ = uid;
    uid_set_ = true;
  }
  int fsync_calls() const { return fsync_calls_; }

  SysResult<FileStatus> Lstat(const std::string& path) override {
    if (auto it = lstat_.find(path); it != lstat_.end()) {
      if (it->second.after == 0) return Errno{it->second.err};
      --it->second.after;
    }
    return real().Lstat(path);
  }
  SysResult<FileStatus> Fstat(int fd) override { return real().Fstat(fd); }
  SysStatus Mkdir(const std::string& path, mode_t mode) override {
    if (mkdir_err_) return Errno{mkdir_err_};
    return real().Mkdir(path, mode);
  }
  SysResult<std::string> RealPath(const std::string& path) override {
    if (auto it = realpath_.find(path); it != realpath_.end()) return Errno{it->second};
    return real().RealPath(path);
  }
  SysResult<int> OpenDirectory(const std::string& path, bool follow) override {
    if (auto it = opendir_.find(path); it != opendir_.end()) return Errno{it->second};
    return real().OpenDirectory(path, follow);
  }
  SysResult<int> CreateExclusive(const std::string& path, mode_t mode) override {
    if (create_err_) return Errno{create_err_};
    return real().CreateExclusive(path, mode);
  }
  SysStatus Fchmod(int fd, mode_t mode) override {
    if (fchmod_err_) return Errno{fchmod_err_};
    return real().Fchmod(fd, mode);
  }
  SysStatus Fsync(int fd) override {
    ++fsync_calls_;
    if (fsync_after_ > 0) {
      --fsync_after_;
    } else if (fsync_times_ > 0) {
      --fsync_times_;
      return Errno{fsync_err_};
    }
    return real().Fsync(fd);
  }
  void Close(int fd) override { real().Close(fd); }
  uid_t EffectiveUid() override { return uid_set_ ? uid_ : real().EffectiveUid(); }

 private:
  static FileSystem& real() { return SystemFileSystem(); }

  struct Countdown {
    int err;
    int after;
  };
  std::map<std::string, Countdown> lstat_;
  std::map<std::string, int> realpath_, opendir_;
  int fsync_err_ = 0, fsync_times_ = 0, fsync_after_ = 0, fsync_calls_ = 0;
  int mkdir_err_ = 0, create_err_ = 0, fchmod_err_ = 0;
  uid_t uid_ = 0;
  bool uid_set_ = false;
};

}  // namespace morix::journal
