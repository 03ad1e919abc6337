// Standard streams as both modes use them: whole lines from an input
// descriptor (at most a fixed number of bytes per line, the rest kept for the
// next read) and unbuffered writes of whole byte strings. Interrupted calls
// are retried; a descriptor left non-blocking by the host is waited on with
// poll, not treated as a failure; a closed input reads as end of input and a
// closed output swallows writes.
//
//   LineReader reader(0, kMaxFrameBytes);
//   while (reader.Next(line) == LineStatus::kLine) WriteAll(1, Answer(line));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/json_line.h"

namespace morix::protocol {

enum class LineStatus { kLine, kEnd, kTooLong, kUnterminated, kError };

class LineReader {
 public:
  // `max_line_bytes`: the longest accepted line, its line feed included.
  LineReader(int fd, size_t max_line_bytes) : fd_(fd), max_(max_line_bytes) {}

  // Reads the next line (with its line feed) into `line`. kError sets
  // error_number().
  LineStatus Next(PaddedBuffer& line);
  int error_number() const { return errno_; }

  // For a caller that reads only what has arrived (after poll found the
  // descriptor readable): one read without waiting. False once the input
  // has ended or failed; Next then reports which.
  bool ReadAvailable() { return Fill(false); }
  // Whether a line feed is among the buffered bytes, so that Next returns a
  // line without reading (when the line fits the limit). Each buffered byte
  // is looked at once over repeated calls.
  bool HasBufferedLine();
  size_t buffered_bytes() const { return pending_.size() - pending_pos_; }

 private:
  bool Fill(bool wait = true);  // false on end of input or error

  int fd_;
  size_t max_;
  std::string pending_;  // bytes read past the last line
  size_t pending_pos_ = 0;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool eof_ = false;
  int errno_ = 0;
};

// Writes all of `bytes` to `fd`. Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes);

}  // namespace morix::protocol
