// LineReader read the way the broker's owner reads host lines (poll, then
// only what has arrived, a line taken once its line feed is buffered, the
// rest left to Next) against Next alone, over random input in random parts.
#include "protocol/line_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morix::protocol {
namespace {

struct Read {
  LineStatus status;
  std::string line;
  bool operator==(const Read& o) const { return status == o.status && line == o.line; }
};

// Writes `parts` into a new pipe from a thread; returns the read end.
std::pair<int, std::thread> Feed(const std::vector<std::string>& parts) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], parts] {
    for (const std::string& p : parts) EXPECT_EQ(WriteAll(fd, p), 0);
    ::close(fd);
  });
  return {fds[0], std::move(writer)};
}

// Reads what is left, so the writer never writes into a closed pipe.
void Drain(int fd) {
  char sink[4096];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

std::vector<Read> ReadAll(int fd, size_t max, std::mt19937& rng, bool owner_style, size_t owner_bytes) {
  LineReader reader(fd, max);
  PaddedBuffer line;
  std::vector<Read> out;
  for (;;) {
    bool took = false;
    // Now and then the owner's way, giving up past `owner_bytes` or at an
    // end, as the owner hands reading back.
    if (owner_style && rng() % 2 == 0) {
      for (;;) {
        if (reader.HasBufferedLine()) {
          // A line feed is in: Next returns without reading (the buffer
          // only shrinks by the line), a line or (past the limit) kTooLong.
          const size_t before = reader.buffered_bytes();
          LineStatus s = reader.Next(line);
          if (s == LineStatus::kLine) {
            EXPECT_EQ(reader.buffered_bytes(), before - line.size());
          }
          out.push_back({s, s == LineStatus::kLine ? std::string(line.view()) : std::string()});
          if (s != LineStatus::kLine) {
            Drain(fd);
            return out;
          }
          took = true;
          break;
        }
        if (reader.buffered_bytes() > owner_bytes) break;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        if (!reader.ReadAvailable()) break;
      }
    }
    if (took) continue;
    LineStatus s = reader.Next(line);
    out.push_back({s, s == LineStatus::kLine ? std::string(line.view()) : std::string()});
    if (s != LineStatus::kLine) break;
  }
  Drain(fd);
  return out;
}

TEST(LineReader, ReadingWhatHasArrivedGivesTheLinesNextGives) {
  const size_t kMax = 3000;
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    std::string input;
    const int lines = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      // Empty lines, short ones, ones at the limit and past it.
      size_t len = std::vector<size_t>{0, 1, 20, 700, kMax - 1, kMax, kMax + 5}[rng() % 7];
      for (size_t j = 0; j < len; ++j) input.push_back(static_cast<char>('a' + rng() % 26));
      input.push_back('\n');
    }
    if (rng() % 3 == 0) input += "unterminated";
    std::vector<std::string> parts;
    for (size_t at = 0; at < input.size();) {
      size_t n = std::min<size_t>(input.size() - at, 1 + rng() % 900);
      parts.push_back(input.substr(at, n));
      at += n;
    }
    auto [ref_fd, ref_writer] = Feed(parts);
    std::vector<Read> expected = ReadAll(ref_fd, kMax, rng, false, 0);
    ref_writer.join();
    auto [fd, writer] = Feed(parts);
    std::vector<Read> got = ReadAll(fd, kMax, rng, true, 1 + rng() % 2000);
    writer.join();
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == expected[i]) << "round " << round << " read " << i;
    }
    // A stopping read comes last: too long, unterminated or the end.
    EXPECT_NE(got.back().status, LineStatus::kLine);
  }
}

}  // namespace
}  // namespace morix::protocol
