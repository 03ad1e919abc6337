/*
 * Hashes a growing buffer on a second thread while its writer goes on. The writer and the thread
 * share one atomic word that holds the published end and a closing bit. The thread alone touches
 * the hash until Finish sets that bit and joins it; without a thread, Finish hashes the whole
 * range itself.
 */
#include "broker/journal/background_hash_internal.h"

namespace morix::journal {

BackgroundHash::BackgroundHash(std::string_view prefix, const char* base, size_t from)
    : base_(base), done_(from) {
  hash_.Update(prefix);
  ready_.store(from, std::memory_order_relaxed);
  // The prefix is hashed and the start stored before this, since the new thread uses both at once.
  running_ = pthread_create(&thread_, nullptr, &BackgroundHash::Run, this) == 0;
}

BackgroundHash::~BackgroundHash() {
  // Abandoned (the writer failed): stop the thread, the digest is not wanted.
  if (!finished_) (void)Finish(ready_.load(std::memory_order_relaxed) & ~kClosed);
}

void BackgroundHash::Publish(size_t end) {
  ready_.store(end, std::memory_order_release);
  ready_.notify_one();
}

void BackgroundHash::HashTo(size_t end) {
  if (end > done_) hash_.Update(std::string_view(base_ + done_, end - done_));
  done_ = end;
}

void* BackgroundHash::Run(void* self) {
  auto* h = static_cast<BackgroundHash*>(self);
  for (;;) {
    uint64_t ready = h->ready_.load(std::memory_order_acquire);
    // The end is hashed before the closing bit is looked at, so the last stretch is not lost.
    h->HashTo(ready & ~kClosed);
    if (ready & kClosed) return nullptr;
    // Returns at once if the word has changed since it was loaded, so a publish in between is not
    // missed.
    h->ready_.wait(ready, std::memory_order_acquire);
  }
}

runtime::BrokerResult<std::string> BackgroundHash::Finish(size_t end) {
  finished_ = true;
  if (running_) {
    // End and closing bit go out in one store, so the thread cannot see the close without the
    // final end.
    ready_.store(end | kClosed, std::memory_order_release);
    ready_.notify_one();
    pthread_join(thread_, nullptr);
    running_ = false;
  } else {
    HashTo(end);
  }
  auto d = hash_.Final();
  if (!d) return runtime::BrokerError::kIntegrity;
  return ToHex(*d);
}

}  // namespace morix::journal
