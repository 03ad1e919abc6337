/*
 * Moves whole lines in and whole byte strings out over plain descriptors. Next takes bytes from
 * pending_ and calls Fill when that runs dry; Fill appends one chunk, or records the end of input
 * or an errno, after which it reads no more. WaitReady serves both directions when a non-blocking
 * descriptor is not ready. A LineReader may hold bytes past the current line, so reading the same
 * descriptor by other means in between would lose their order.
 */
#include "protocol/line_io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace morix::protocol {
namespace {

constexpr size_t kReadChunk = 1 << 16;

// Waits until `fd` is ready for `events`. Returns 0, or the errno of a failed
// poll; readiness with an error or hang-up is left for the next call to report.
int WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

bool LineReader::Fill(bool wait) {
  if (eof_ || errno_ != 0) return false;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
    // scanned_ is an offset into pending_, so it restarts with it; left high, it would make
    // HasBufferedLine skip new bytes.
    scanned_ = 0;
  }
  size_t old = pending_.size();
  for (;;) {
    pending_.resize(old + kReadChunk);
    ssize_t n = ::read(fd_, pending_.data() + old, kReadChunk);
    pending_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return true;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // True although nothing was added: the input has neither ended nor failed.
      if (!wait) return true;
      if (int e = WaitReady(fd_, POLLIN)) {
        errno_ = e;
        return false;
      }
      continue;
    }
    if (errno == EBADF) {  // stdin not open: end of input
      eof_ = true;
      return false;
    }
    errno_ = errno;
    return false;
  }
}

bool LineReader::HasBufferedLine() {
  size_t from = scanned_ > pending_pos_ ? scanned_ : pending_pos_;
  if (from < pending_.size() && std::memchr(pending_.data() + from, '\n', pending_.size() - from)) return true;
  scanned_ = pending_.size();
  return false;
}

LineStatus LineReader::Next(PaddedBuffer& line) {
  line.clear();
  for (;;) {
    size_t avail = pending_.size() - pending_pos_;
    if (avail == 0) {
      if (!Fill()) {
        if (errno_ != 0) return LineStatus::kError;
        return line.size() == 0 ? LineStatus::kEnd : LineStatus::kUnterminated;
      }
      continue;
    }
    const char* start = pending_.data() + pending_pos_;
    // Never take more than one byte past the limit.
    size_t room = max_ + 1 - line.size();
    // With max_ 10 and 4 bytes already in line, room is 7: an eleventh byte is enough to prove the
    // line too long.
    size_t take = avail < room ? avail : room;
    const void* lf = std::memchr(start, '\n', take);
    size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : take;
    line.append(start, n);
    pending_pos_ += n;
    // Tested before lf, so a line whose line feed is byte max_ + 1 is still too long.
    if (line.size() > max_) return LineStatus::kTooLong;
    if (lf) return LineStatus::kLine;
  }
}

int WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int e = WaitReady(fd, POLLOUT)) return e;
      continue;
    }
    if (w < 0 && errno == EBADF) return 0;  // stdout not open: discard
    return w < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace morix::protocol
