// How the benchmarks cut a file's text into documents: pieces of up to 40
// raw lines, blank pieces left out.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/rules.h"

namespace morix::bench {

inline constexpr int kLinesPerPiece = 40;

// Calls `take(piece, start_line)` for each non-blank piece of `text` in
// order, until `take` returns false.
template <class Take>
void ForEachPiece(std::string_view text, Take take) {
  size_t pos = 0;
  uint64_t line = 1;
  while (pos < text.size()) {
    size_t end = pos;
    int lines = 0;
    while (end < text.size() && lines < kLinesPerPiece) {
      const size_t lf = text.find('\n', end);
      end = lf == std::string_view::npos ? text.size() : lf + 1;
      ++lines;
    }
    const std::string_view piece = text.substr(pos, end - pos);
    if (!IsBlank(piece) && !take(piece, line)) return;
    line += static_cast<uint64_t>(lines);
    pos = end;
  }
}

}  // namespace morix::bench
