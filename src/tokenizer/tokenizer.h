// O200kTokenizer: counts the tokens of a text under the published o200k_base
// encoding in ordinary mode (text that spells a special token is ordinary
// text). Built from the embedded rank table; read-only and thread-safe.
//
//   auto tok = O200kTokenizer::Create();
//   uint64_t n = (*tok)->Count("hello world");   // 2
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/rank_table.h"

namespace morix {

class O200kTokenizer {
 public:
  // `Tokenizer` when the embedded data is inconsistent.
  static Result<std::unique_ptr<O200kTokenizer>> Create();
  ~O200kTokenizer();
  O200kTokenizer(const O200kTokenizer&) = delete;
  O200kTokenizer& operator=(const O200kTokenizer&) = delete;

  // Tokens of `text`. Never fails: bytes that are not valid UTF-8 split as
  // characters of no class (see PieceSplitter) and merge like any bytes.
  uint64_t Count(std::string_view text) const;

  // Tokens of one piece of the pre-split, by byte-pair merging alone.
  uint64_t CountPiece(std::string_view piece) const;

  const RankTable& ranks() const { return ranks_; }
  const PieceSplitter& splitter() const { return splitter_; }

 private:
  explicit O200kTokenizer(const RankTable& ranks);

  RankTable ranks_;
  PieceSplitter splitter_;  // reads ranks_
};

}  // namespace morix
