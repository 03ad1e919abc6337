// Deadline-bounded socket I/O for agent connections: every receive and send
// finishes before one absolute monotonic deadline, the socket time-out being
// recomputed from the time left before each call, so a peer that trickles
// bytes cannot stretch it. Frames are a 4-byte big-endian length and the
// payload, sent as two writes that leave as one segment.
//
//   Connection c{fd, deadline};
//   if (!ReadSocketExact(env, c, buf, 4)) return;      // timed out, EOF, error
#pragma once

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

// A handshake frame's payload (1 to 1024 bytes), or nothing on any failure.
std::optional<std::string> ReadHandshakeFrame(Env& env, const Connection& c);
// The 4-byte length, then the payload, as two sends; the first is marked
// MSG_MORE, so the kernel sends both in one segment (the payload's send, or
// the close after a failed one, pushes the prefix out).
IoStatus WriteFrame(Env& env, const Connection& c, std::string_view payload);

enum class PeerState { kAlive, kGone, kError };
// A non-blocking one-byte peek: nothing readable means alive; data, end of
// stream or a socket error mean gone (the peer must stay quiet until its
// reply); a call that cannot be made at all is kError.
PeerState ProbePeerAlive(int fd);

// The big-endian length prefix of `n`.
void EncodeLength(uint32_t n, char out[4]);
uint32_t DecodeLength(const char in[4]);

}  // namespace morix::runtime
