/*
 * Turns a byte stream into lines ending in a line feed, and writes byte strings out whole. Next
 * consumes unread bytes of `pending_` and calls Fill for up to 65536 more only when none remain,
 * so lines that arrive together are served one by one. Fill returns false for both end and
 * failure; Next tells them apart by `errno_`.
 */
#include "worker/io.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace morix {
namespace {
constexpr size_t kReadChunk = 1 << 16;
}

bool FrameReader::Fill() {
  if (eof_) return false;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  size_t old = pending_.size();
  pending_.resize(old + kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, pending_.data() + old, kReadChunk);
    if (n > 0) {
      pending_.resize(old + static_cast<size_t>(n));
      return true;
    }
    pending_.resize(old);
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EBADF) {  // stdin not open: end of input
      eof_ = true;
      return false;
    }
    errno_ = errno;
    return false;
  }
}

LineStatus FrameReader::Next(protocol::PaddedBuffer& line) {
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
    size_t take = avail < room ? avail : room;
    const void* lf = std::memchr(start, '\n', take);
    size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : take;
    line.append(start, n);
    pending_pos_ += n;
    // Tested before `lf`, so a line feed that is itself the byte past the limit still gives
    // kTooLong: with `max_` 10, a line of 11 bytes fails.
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
    if (w < 0 && errno == EBADF) return 0;  // stdout not open: discard
    // A write of zero bytes reports EIO, since retrying could loop forever.
    return w < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace morix
