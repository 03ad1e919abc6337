// PieceSplitter: the o200k_base pre-splitting pattern written out by hand,
// with an ASCII fast path and the embedded Unicode class table. Gives the
// same pieces as the pattern run by a backtracking regex engine
// (Pcre2Splitter), which the tests and the fuzzer hold it to.
//
//   PieceSplitter split(table);
//   for (size_t at = 0; at < text.size();) at = split.PieceEnd(text, at);
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/rank_table.h"

namespace morix {

class PieceSplitter {
 public:
  // `table` must outlive the splitter.
  explicit PieceSplitter(const RankTable& table);

  // The end of the piece that starts at `offset` (< text.size()). Bytes that
  // are not valid UTF-8 count as one character each, of no class (like
  // U+FFFD), so any input splits and every piece is non-empty.
  size_t PieceEnd(std::string_view text, size_t offset) const;

  // The ends of the pieces from `offset` on, in order, into ends[0..k);
  // returns k, at most `max` (max >= 1). Fewer than `max` only when the last
  // one is text.size(). A batch keeps the per-piece cost out of a call.
  size_t PieceEnds(std::string_view text, size_t offset, size_t* ends, size_t max) const;

  // All pieces in order; they tile the text.
  std::vector<std::string_view> Split(std::string_view text) const;

 private:
  struct Char {
    char32_t cp;
    uint32_t len;  // bytes; 0 past the end of the text
    uint8_t cls;
  };
  [[gnu::always_inline]] inline Char At(const unsigned char* s, size_t n, size_t i) const;
  size_t LetterBody(const unsigned char* s, size_t n, size_t q, bool lower_required) const;
  // The same split for a piece whose bytes and next character are ASCII;
  // kFail (size_t(-1)) as soon as it meets any other byte.
  [[gnu::always_inline]] inline size_t AsciiPieceEnd(const unsigned char* s, size_t n, size_t p) const;
  size_t GeneralPieceEnd(const unsigned char* s, size_t n, size_t p) const;

  enum class AsciiKind : uint8_t { kLower, kUpper, kDigit, kNewline, kSpace, kOther, kNonAscii, kEnd };

  const RankTable& table_;
  std::array<uint8_t, 128> ascii_{};
  std::array<AsciiKind, 256> ascii_kind_{};
};

}  // namespace morix
