// Pcre2Splitter: the o200k_base pre-splitting pattern run by PCRE2 (UTF, UCP,
// JIT). It is the reference the hand-written splitter is held against.
//
//   auto s = Pcre2Splitter::Create(table, Pcre2Splitter::Classes::kEmbedded);
//   for (std::string_view piece : (*s)->Split("Hello world")) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tokenizer/rank_table.h"

namespace morix {

class Pcre2Splitter {
 public:
  enum class Classes {
    // The published pattern with `\s` spelled as the 25 White_Space code
    // points (PCRE2's `\s` adds U+180E); letters, marks and numbers from
    // PCRE2's own Unicode tables.
    kPublished,
    // As kPublished, plus the letters, marks and numbers that the embedded
    // class table knows and PCRE2's tables leave unassigned (characters
    // added to Unicode after PCRE2's version).
    kEmbedded,
  };

  // `Tokenizer` when the pattern does not compile.
  static Result<std::unique_ptr<Pcre2Splitter>> Create(const RankTable& table, Classes classes);
  ~Pcre2Splitter();
  Pcre2Splitter(const Pcre2Splitter&) = delete;
  Pcre2Splitter& operator=(const Pcre2Splitter&) = delete;

  // The end of the piece that starts at `offset` (< text.size()). `text`
  // must be valid UTF-8 and `offset` on a character boundary. Safe to call
  // from several threads at once.
  size_t PieceEnd(std::string_view text, size_t offset) const;

  // All pieces of valid UTF-8 `text`, in order; they tile the text.
  std::vector<std::string_view> Split(std::string_view text) const;

  // The pattern as compiled.
  const std::string& pattern() const { return pattern_; }

 private:
  Pcre2Splitter() = default;

  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
  bool jit_ = false;
};

}  // namespace morix
