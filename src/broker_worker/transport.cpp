/*
 * Moves bytes over agent sockets under an absolute deadline. Reads and writes end up in
 * TransferAtLeast, which sets the socket time-out anew before each system call and takes the call
 * itself as a parameter. Writers go through Transfer, which asks for an exact count; ReadAhead
 * asks for a minimum and keeps the surplus for its next read. ProbePeerAlive stands apart and
 * looks at the socket without waiting or consuming anything.
 */
#include "broker_worker/transport_internal.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "broker_worker/base/handshake.h"

namespace morix::runtime {
namespace {

// The socket time-out for the time left; never zero, which would mean none.
bool SetTimeout(int fd, int option, MonoClock::duration left) {
  // The cast drops fractions of a microsecond: 300 ns left becomes 0, which the check below raises
  // to 1 so that the time-out is not switched off.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Moves at least `need` and at most `room` bytes through `call(at, left)`,
// adding them to `done`.
template <class Call>
IoStatus TransferAtLeast(Env& env, const Connection& c, int option, size_t need, size_t room, size_t& done,
                         bool sending, Call call) {
  // With `need` 0 the loop is skipped, so neither the clock nor the socket is touched. `done` is
  // updated after every call and stays correct for the caller even when a later call fails.
  while (done < need) {
    MonoTime now = env.Now();
    if (now >= c.deadline) return IoStatus::kTimedOut;
    if (!SetTimeout(c.fd, option, c.deadline - now)) {
      if (errno == EINTR) continue;
      return IoStatus::kOsError;
    }
    // The call may take up to `room`, past `need`: with 4 needed and room for 2048, a receive of
    // 64 bytes ends the loop with `done` at 64.
    ssize_t got = call(done, room - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoStatus::kOsError;
    }
    if (got == 0) return sending ? IoStatus::kZeroWrite : IoStatus::kEndOfStream;
    done += static_cast<size_t>(got);
  }
  return IoStatus::kOk;
}

template <class Call>
IoStatus Transfer(Env& env, const Connection& c, int option, size_t n, bool sending, Call call) {
  size_t done = 0;
  return TransferAtLeast(env, c, option, n, n, done, sending, call);
}

}  // namespace

void EncodeLength(uint32_t n, char out[4]) {
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
}

uint32_t DecodeLength(const char in[4]) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // higher ones. The bytes 0, 0, 1, 2 give 256 + 2 = 258.
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// With a 4-byte head and a 10-byte body, `at` 2 gives two parts of 2 and 10 bytes, `at` 6 gives
// the body's last 8, and `at` 14 gives none.
size_t GatherUnsent(std::string_view head, std::string_view body, size_t at, iovec parts[2]) {
  size_t count = 0;
  if (at < head.size()) parts[count++] = {const_cast<char*>(head.data() + at), head.size() - at};
  size_t body_at = at < head.size() ? 0 : at - head.size();
  if (body_at < body.size()) parts[count++] = {const_cast<char*>(body.data() + body_at), body.size() - body_at};
  return count;
}

IoStatus ReadSocketExact(Env& env, const Connection& c, char* dest, size_t n) {
  return Transfer(env, c, SO_RCVTIMEO, n, false,
                  [&](size_t at, size_t left) { return ::recv(c.fd, dest + at, left, 0); });
}

namespace {

IoStatus SendAll(Env& env, const Connection& c, std::string_view bytes, int flags) {
  return Transfer(env, c, SO_SNDTIMEO, bytes.size(), true,
                  [&](size_t at, size_t left) { return ::send(c.fd, bytes.data() + at, left, flags); });
}

// `head` then `body` as one stream: a small frame is one call and one
// segment, where a send of each took two calls.
IoStatus SendGathered(Env& env, const Connection& c, std::string_view head, std::string_view body) {
  // The count left is ignored because GatherUnsent works it out again from `at`, which lets a
  // partial send resume in the middle of either part.
  return Transfer(env, c, SO_SNDTIMEO, head.size() + body.size(), true, [&](size_t at, size_t) {
    iovec parts[2];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = GatherUnsent(head, body, at, parts);
    return ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
  });
}

}  // namespace

IoStatus WriteSocketAll(Env& env, const Connection& c, std::string_view bytes) {
  return SendAll(env, c, bytes, MSG_NOSIGNAL);
}

IoStatus WriteFrame(Env& env, const Connection& c, std::string_view payload) {
  char prefix[4];
  EncodeLength(static_cast<uint32_t>(payload.size()), prefix);
  return SendGathered(env, c, std::string_view(prefix, 4), payload);
}

IoStatus ReadAhead::ReadExact(Env& env, MonoTime deadline, char* dest, size_t n) {
  size_t done = Take(dest, n);
  if (done == n) return IoStatus::kOk;
  Connection c{fd_, deadline};
  // Beyond this line fewer than kReadAheadBytes are missing, so the buffer can hold them all.
  if (n - done >= kReadAheadBytes) return ReadSocketExact(env, c, dest + done, n - done);
  // Empty now: fill it with what has come, at least the bytes still missing.
  begin_ = end_ = 0;
  // Passing end_ as the running count makes it grow with each receive. If 64 bytes arrive when 4
  // are wanted, the Take below moves begin_ to 4 and the next 60 bytes need no system call.
  IoStatus s = TransferAtLeast(env, c, SO_RCVTIMEO, n - done, kReadAheadBytes, end_, false, [&](size_t at, size_t left) {
    return ::recv(fd_, bytes_ + at, left, 0);
  });
  if (s != IoStatus::kOk) return s;
  Take(dest + done, n - done);
  return IoStatus::kOk;
}

size_t ReadAhead::Take(char* dest, size_t n) {
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(dest, bytes_ + begin_, k);
  begin_ += k;
  return k;
}

std::optional<std::string> ReadAhead::ReadHandshakeFrame(Env& env, MonoTime deadline) {
  char prefix[4];
  if (ReadExact(env, deadline, prefix, 4) != IoStatus::kOk) return std::nullopt;
  uint32_t length = DecodeLength(prefix);
  // The length comes from the peer, so it is bounded before it sizes the allocation.
  if (length == 0 || length > kMaxHandshakeFrameBytes) return std::nullopt;
  std::string payload(length, '\0');
  if (ReadExact(env, deadline, payload.data(), length) != IoStatus::kOk) return std::nullopt;
  return payload;
}

PeerState ProbePeerAlive(int fd) {
  // MSG_DONTWAIT makes this one call non-blocking without switching the
  // socket's mode back and forth.
  char byte;
  // The peek leaves the byte in the socket. Bytes already drawn into a ReadAhead are out of its
  // sight; HasUnread reports those.
  ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::kAlive;
    return errno == EBADF || errno == ENOTSOCK ? PeerState::kError : PeerState::kGone;
  }
  return PeerState::kGone;  // a byte after the request, or end of stream
}

}  // namespace morix::runtime
