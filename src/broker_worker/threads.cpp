#include "broker_worker/threads_internal.h"

#include <sched.h>

#include <string>

namespace morix::runtime {
namespace detail {
namespace {

void* RunTask(void* arg) {
  std::unique_ptr<ThreadTask> task(static_cast<ThreadTask*>(arg));
  pthread_setname_np(pthread_self(), task->name().c_str());
  task->Run();
  return nullptr;
}

}  // namespace

bool StartThread(std::unique_ptr<ThreadTask> task, bool detached, size_t stack_bytes, pthread_t& handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (stack_bytes != 0 && pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;  // `task` deletes the body
  }
  std::string name = task->name();
  ThreadTask* raw = task.release();
  int rc = pthread_create(&handle, &attr, &RunTask, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete raw;
    return false;
  }
  // Named from here as well, so the name is in place before Start returns;
  // a detached thread's handle may already be gone, so it names itself only.
  if (!detached) pthread_setname_np(handle, name.c_str());
  return true;
}

}  // namespace detail

void JoinableThread::Join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(handle_, nullptr);
}

void CpuFollower::Follow() {
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::pthread_setaffinity_np(other_, sizeof one, &one) == 0) moved_ = true;
}

void CpuFollower::Release() {
  if (!moved_) return;
  moved_ = false;
  cpu_set_t own;
  if (::sched_getaffinity(0, sizeof own, &own) == 0) ::pthread_setaffinity_np(other_, sizeof own, &own);
}

}  // namespace morix::runtime
