#include "broker_worker/transport_internal.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "broker_worker/base/handshake.h"

namespace morix::runtime {
namespace {

// The socket time-out for the time left; never zero, which would mean none.
bool SetTimeout(int fd, int option, MonoClock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

template <class Call>
IoStatus Transfer(Env& env, const Connection& c, int option, size_t n, bool sending, Call call) {
  size_t done = 0;
  while (done < n) {
    MonoTime now = env.Now();
    if (now >= c.deadline) return IoStatus::kTimedOut;
    if (!SetTimeout(c.fd, option, c.deadline - now)) {
      if (errno == EINTR) continue;
      return IoStatus::kOsError;
    }
    ssize_t got = call(done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoStatus::kOsError;
    }
    if (got == 0) return sending ? IoStatus::kZeroWrite : IoStatus::kEndOfStream;
    done += static_cast<size_t>(got);
  }
  return IoStatus::kOk;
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
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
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

}  // namespace

IoStatus WriteSocketAll(Env& env, const Connection& c, std::string_view bytes) {
  return SendAll(env, c, bytes, MSG_NOSIGNAL);
}

std::optional<std::string> ReadHandshakeFrame(Env& env, const Connection& c) {
  char prefix[4];
  if (ReadSocketExact(env, c, prefix, 4) != IoStatus::kOk) return std::nullopt;
  uint32_t length = DecodeLength(prefix);
  if (length == 0 || length > kMaxHandshakeFrameBytes) return std::nullopt;
  std::string payload(length, '\0');
  if (ReadSocketExact(env, c, payload.data(), length) != IoStatus::kOk) return std::nullopt;
  return payload;
}

IoStatus WriteFrame(Env& env, const Connection& c, std::string_view payload) {
  char prefix[4];
  EncodeLength(static_cast<uint32_t>(payload.size()), prefix);
  // MSG_MORE holds the prefix back for the payload's send, so the two sends
  // leave as one segment and the peer wakes once instead of twice.
  IoStatus s = SendAll(env, c, std::string_view(prefix, 4), MSG_NOSIGNAL | MSG_MORE);
  if (s != IoStatus::kOk) return s;
  return WriteSocketAll(env, c, payload);
}

PeerState ProbePeerAlive(int fd) {
  // MSG_DONTWAIT makes this one call non-blocking without switching the
  // socket's mode back and forth.
  char byte;
  ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::kAlive;
    return errno == EBADF || errno == ENOTSOCK ? PeerState::kError : PeerState::kGone;
  }
  return PeerState::kGone;  // a byte after the request, or end of stream
}

}  // namespace morix::runtime
