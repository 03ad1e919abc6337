// SHA-256 of a byte range that a writer is still filling, computed on a
// thread of its own, so that hashing a large checkpoint overlaps writing
// it. The writer publishes how far the bytes are written; they must not
// move meanwhile (the buffer is reserved in advance). When no thread can be
// started, the hash is taken on the caller's thread at Finish.
//
//   BackgroundHash h(tag_and_zero, bytes.data(), 47);
//   ... h.Publish(bytes.size()); ...
//   BrokerResult<std::string> hex = h.Finish(state_end);
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_worker/base/error.h"
#include "common/digest.h"

namespace morix::journal {

class BackgroundHash {
 public:
  // Hashes `prefix`, then base[from, end) as the writer publishes it.
  BackgroundHash(std::string_view prefix, const char* base, size_t from);
  ~BackgroundHash();
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // base[from, end) is written and stays as it is.
  void Publish(size_t end);
  // Nothing follows `end`: the digest of prefix and base[from, end) as 64
  // lowercase hex characters, or Integrity should the hash fail.
  runtime::BrokerResult<std::string> Finish(size_t end);

 private:
  static void* Run(void* self);
  void HashTo(size_t end);

  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  Sha256 hash_;
  const char* base_;
  size_t done_;                     // hashed up to here (the thread's alone while it runs)
  std::atomic<uint64_t> ready_{0};  // published end, kClosed set once final
  pthread_t thread_{};
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace morix::journal
