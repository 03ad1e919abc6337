// Named threads without exceptions: a failed start is a return value, and
// the body (with everything it owns) is dropped on the starting thread.
// Kernel thread names hold 15 bytes; longer names are cut before they are
// set ("morix-broker-listener" shows as "morix-broker-li").
//
//   std::optional<JoinableThread> t = JoinableThread::Start("morix-broker-owner", [&] { ... });
//   bool started = StartDetachedThread("morix-broker-client", [conn = std::move(conn)]() mutable { ... }, 256 << 10);
//   CpuFollower f(t->handle());  f.Follow();  ...  f.Release();
#pragma once

#include <pthread.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morix::runtime {

namespace detail {
class ThreadTask {
 public:
  explicit ThreadTask(std::string_view name) : name_(name.substr(0, 15)) {}
  virtual ~ThreadTask() = default;
  virtual void Run() = 0;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

template <class F>
class ThreadBody final : public ThreadTask {
 public:
  ThreadBody(std::string_view name, F&& f) : ThreadTask(name), f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};

// Starts `task` on a new thread (detached or joinable) with a stack of
// `stack_bytes` (0: the process default); on failure the task is deleted
// here and false returned.
bool StartThread(std::unique_ptr<ThreadTask> task, bool detached, size_t stack_bytes, pthread_t& handle);
}  // namespace detail

class JoinableThread {
 public:
  template <class F>
  static std::optional<JoinableThread> Start(std::string_view name, F f) {
    pthread_t handle{};
    if (!detail::StartThread(std::make_unique<detail::ThreadBody<F>>(name, std::move(f)), false, 0, handle)) {
      return std::nullopt;
    }
    return JoinableThread(handle);
  }
  JoinableThread(JoinableThread&& o) noexcept : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
  JoinableThread& operator=(JoinableThread&& o) noexcept {
    if (this != &o) {
      Join();
      handle_ = o.handle_;
      joinable_ = std::exchange(o.joinable_, false);
    }
    return *this;
  }
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread() { Join(); }

  void Join();
  pthread_t handle() const { return handle_; }

 private:
  explicit JoinableThread(pthread_t handle) : handle_(handle) {}
  pthread_t handle_;
  bool joinable_ = true;
};

// Moves another thread onto the calling thread's CPU for a while and back:
// Follow() allows it only the CPU the caller runs on, Release() gives it the
// caller's own CPU set again. A call that fails leaves the thread as it
// was; Release() after a failed or no Follow() does nothing.
class CpuFollower {
 public:
  explicit CpuFollower(pthread_t other) : other_(other) {}
  CpuFollower(const CpuFollower&) = delete;
  CpuFollower& operator=(const CpuFollower&) = delete;
  ~CpuFollower() { Release(); }

  void Follow();
  void Release();

 private:
  pthread_t other_;
  bool moved_ = false;
};

// `stack_bytes` 0 gives the process default (8 MiB with glibc); a smaller
// stack is cheaper to map, to give back at exit and to keep in glibc's cache
// of free stacks, but must hold the thread's deepest path.
template <class F>
bool StartDetachedThread(std::string_view name, F f, size_t stack_bytes = 0) {
  pthread_t handle{};
  return detail::StartThread(std::make_unique<detail::ThreadBody<F>>(name, std::move(f)), true, stack_bytes, handle);
}

}  // namespace morix::runtime
