// Frames written by one gathered send: the unsent rest of prefix and payload
// from any offset, and whole frames through a socket too small to take them
// at once. Reads that take what has arrived ahead: the same bytes, the same
// end of stream as exact reads, whatever the peer's chunks.
#include "broker_worker/transport_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace morix::runtime {
namespace {

std::string Joined(const iovec* parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_GT(parts[i].iov_len, 0u);  // no empty part is handed to the kernel
    out.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
  }
  return out;
}

TEST(GatherUnsent, IsTheRestOfTheJoinedBytesFromEveryOffset) {
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 3, 4, 5, 17};
  for (size_t head_size : sizes) {
    for (size_t body_size : sizes) {
      std::string head(head_size, '\0'), body(body_size, '\0');
      for (char& c : head) c = static_cast<char>(rng());
      for (char& c : body) c = static_cast<char>(rng());
      const std::string joined = head + body;
      for (size_t at = 0; at <= joined.size(); ++at) {
        iovec parts[2];
        size_t count = GatherUnsent(head, body, at, parts);
        ASSERT_LE(count, 2u);
        EXPECT_EQ(Joined(parts, count), joined.substr(at)) << head_size << "+" << body_size << " at " << at;
      }
    }
  }
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    int small = 4096;  // far below the payloads, so sends come back partial
    ::setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

TEST(WriteFrame, SendsPrefixAndPayloadWholeThroughPartialSends) {
  std::mt19937 rng(11);
  for (size_t size : {size_t{1}, size_t{430}, size_t{300000}}) {
    SocketPair pair;
    std::string payload(size, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    std::string got;
    std::thread reader([&] {
      std::mt19937 chunks(size);
      char buf[9000];
      for (;;) {
        ssize_t n = ::recv(pair.fd[1], buf, 1 + chunks() % sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    Env& env = SystemEnv();
    IoStatus s = WriteFrame(env, Connection{pair.fd[0], env.Now() + std::chrono::seconds(30)}, payload);
    ::shutdown(pair.fd[0], SHUT_WR);
    reader.join();
    EXPECT_EQ(s, IoStatus::kOk);
    ASSERT_EQ(got.size(), payload.size() + 4);
    EXPECT_EQ(DecodeLength(got.data()), payload.size());
    EXPECT_TRUE(got.compare(4, std::string::npos, payload) == 0) << size;
  }
}

TEST(WriteFrame, APeerThatStopsReadingEndsTheWriteAtTheDeadline) {
  SocketPair pair;
  Env& env = SystemEnv();
  std::string payload(1 << 20, 'x');
  IoStatus s = WriteFrame(env, Connection{pair.fd[0], env.Now() + std::chrono::milliseconds(50)}, payload);
  // An expired send time-out is a would-block error; the deadline seen first
  // between two calls is a time-out.
  EXPECT_TRUE(s == IoStatus::kOsError || s == IoStatus::kTimedOut);
}

TEST(WriteFrame, AGonePeerIsAnErrorAndNoSignal) {
  SocketPair pair;
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  Env& env = SystemEnv();
  EXPECT_EQ(WriteFrame(env, Connection{pair.fd[0], env.Now() + std::chrono::seconds(5)}, "abc"), IoStatus::kOsError);
}

// Writes `bytes` in random chunks, now and then pausing, then ends the stream.
std::thread Trickle(int fd, std::string bytes, uint32_t seed) {
  return std::thread([fd, bytes = std::move(bytes), seed] {
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < bytes.size()) {
      size_t n = std::min(bytes.size() - at, size_t{1} + rng() % 3000);
      ssize_t sent = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
    ::shutdown(fd, SHUT_WR);
  });
}

TEST(ReadAhead, ReadsTheSameBytesAndEndAsExactReads) {
  std::mt19937 rng(3);
  for (uint32_t round = 0; round < 20; ++round) {
    // Frames around and above the read-ahead's size, some cut short by the
    // end of the stream.
    std::string stream;
    std::vector<std::string> payloads;
    int frames = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < frames; ++i) {
      size_t size = 1 + rng() % (2 * ReadAhead::kReadAheadBytes + 100);
      std::string p(size, '\0');
      for (char& c : p) c = static_cast<char>(rng());
      char prefix[4];
      EncodeLength(static_cast<uint32_t>(size), prefix);
      stream.append(prefix, 4).append(p);
      payloads.push_back(std::move(p));
    }
    const bool whole = round % 3 != 0;
    stream.resize(whole ? stream.size() : rng() % stream.size());

    Env& env = SystemEnv();
    const MonoTime deadline = env.Now() + std::chrono::seconds(30);
    SocketPair ahead_pair, exact_pair;
    std::thread a = Trickle(ahead_pair.fd[1], stream, round);
    std::thread b = Trickle(exact_pair.fd[1], stream, round + 100);
    ReadAhead reads(ahead_pair.fd[0]);
    Connection exact{exact_pair.fd[0], deadline};
    for (size_t i = 0;; ++i) {
      char pa[4], pb[4];
      IoStatus sa = reads.ReadExact(env, deadline, pa, 4);
      IoStatus sb = ReadSocketExact(env, exact, pb, 4);
      ASSERT_EQ(sa, sb) << "round " << round << " frame " << i;
      if (sa != IoStatus::kOk) break;
      ASSERT_EQ(DecodeLength(pa), DecodeLength(pb));
      std::string ba(DecodeLength(pa), '\0'), bb(DecodeLength(pb), '\0');
      sa = reads.ReadExact(env, deadline, ba.data(), ba.size());
      sb = ReadSocketExact(env, exact, bb.data(), bb.size());
      ASSERT_EQ(sa, sb) << "round " << round << " frame " << i;
      if (sa != IoStatus::kOk) break;
      ASSERT_LT(i, payloads.size());
      EXPECT_EQ(ba, payloads[i]);
      EXPECT_EQ(bb, payloads[i]);
    }
    if (whole) {
      EXPECT_FALSE(reads.HasUnread());  // every byte sent was handed out
    }
    a.join();
    b.join();
  }
}

TEST(ReadAhead, BytesPastAFrameAreHeldAsUnread) {
  SocketPair pair;
  const std::string bytes = std::string("\0\0\0\3abc", 7) + "x";
  ASSERT_EQ(::send(pair.fd[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  Env& env = SystemEnv();
  ReadAhead reads(pair.fd[0]);
  std::optional<std::string> frame = reads.ReadHandshakeFrame(env, env.Now() + std::chrono::seconds(5));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "abc");
  EXPECT_TRUE(reads.HasUnread());  // the "x" a quiet peer would not have sent
}

TEST(ReadAhead, ASilentPeerEndsTheReadAtTheDeadline) {
  SocketPair pair;
  Env& env = SystemEnv();
  ReadAhead reads(pair.fd[0]);
  char prefix[4];
  IoStatus s = reads.ReadExact(env, env.Now() + std::chrono::milliseconds(30), prefix, 4);
  EXPECT_TRUE(s == IoStatus::kOsError || s == IoStatus::kTimedOut);
}

}  // namespace
}  // namespace morix::runtime
