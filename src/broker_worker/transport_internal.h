// Deadline-bounded socket I/O for agent connections: every receive and send
// finishes before one absolute monotonic deadline, the socket time-out being
// recomputed from the time left before each call, so a peer that trickles
// bytes cannot stretch it. Frames are a 4-byte big-endian length and the
// payload, sent together by one gathered write.
//
//   ReadAhead reads(fd);
//   std::optional<std::string> hello = reads.ReadHandshakeFrame(env, deadline);
//   if (WriteFrame(env, Connection{fd, deadline}, challenge) != IoStatus::kOk) return;
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker_worker/base/env.h"

namespace morix::runtime {

// A socket with the deadline that bounds every call made through it.
struct Connection {
  int fd;
  MonoTime deadline;
};

enum class IoStatus { kOk, kTimedOut, kEndOfStream, kZeroWrite, kOsError };

// Reads exactly `n` bytes into `dest`. Interrupted calls are retried; an
// expired receive time-out comes back as kOsError (would block).
IoStatus ReadSocketExact(Env& env, const Connection& c, char* dest, size_t n);
// Sends all bytes without ever raising SIGPIPE.
IoStatus WriteSocketAll(Env& env, const Connection& c, std::string_view bytes);

// The 4-byte length, then the payload, as one byte stream: each send
// gathers what is left of both, so a small frame is one call and one
// segment.
IoStatus WriteFrame(Env& env, const Connection& c, std::string_view payload);

// The reads of one connection, taking in one receive what has arrived past
// the bytes asked for (up to kReadAheadBytes) and handing it to the reads
// that follow: a frame's prefix and payload, or a proof and the request
// after it, often come together. Reads of kReadAheadBytes or more go to the
// socket directly, and never past the bytes asked for. Every receive is
// bounded by the deadline as ReadSocketExact's are.
class ReadAhead {
 public:
  static constexpr size_t kReadAheadBytes = 2048;

  explicit ReadAhead(int fd) : fd_(fd) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As ReadSocketExact, for the connection's next `n` bytes.
  IoStatus ReadExact(Env& env, MonoTime deadline, char* dest, size_t n);
  // The next frame's payload when it is a handshake frame (1 to 1024
  // bytes), or nothing on any failure.
  std::optional<std::string> ReadHandshakeFrame(Env& env, MonoTime deadline);
  // Bytes received that no read has taken yet.
  bool HasUnread() const { return begin_ < end_; }

 private:
  size_t Take(char* dest, size_t n);

  int fd_;
  size_t begin_ = 0;
  size_t end_ = 0;
  char bytes_[kReadAheadBytes];
};

enum class PeerState { kAlive, kGone, kError };
// A non-blocking one-byte peek: nothing readable means alive; data, end of
// stream or a socket error mean gone (the peer must stay quiet until its
// reply); a call that cannot be made at all is kError.
PeerState ProbePeerAlive(int fd);

// What is left of `head` then `body` from byte `at` of the two, as at most
// two parts (empty ones left out); returns how many were filled.
size_t GatherUnsent(std::string_view head, std::string_view body, size_t at, iovec parts[2]);

// The big-endian length prefix of `n`.
void EncodeLength(uint32_t n, char out[4]);
uint32_t DecodeLength(const char in[4]);

}  // namespace morix::runtime
