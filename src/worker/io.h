// Standard streams as the worker uses them: whole lines from fd 0 (at most a
// fixed number of bytes per line, the rest kept for the next read) and
// unbuffered writes to fd 1. Interrupted calls are retried; a closed stdin
// reads as end of input and a closed stdout swallows writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/json_line.h"

namespace morix {

enum class LineStatus { kLine, kEnd, kTooLong, kUnterminated, kError };

class FrameReader {
 public:
  // `max_line_bytes`: the longest accepted line, its line feed included.
  FrameReader(int fd, size_t max_line_bytes) : fd_(fd), max_(max_line_bytes) {}

  // Reads the next line (with its line feed) into `line`. kError sets
  // error_number().
  LineStatus Next(protocol::PaddedBuffer& line);
  int error_number() const { return errno_; }

 private:
  bool Fill();  // false on end of input or error

  int fd_;
  size_t max_;
  std::string pending_;  // bytes read past the last line
  size_t pending_pos_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

// Writes all of `bytes` to `fd`. Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes);

}  // namespace morix
