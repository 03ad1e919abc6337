// LineCounter: token counts of line-joined texts (rendered evidence, prompt
// text) through the TokenCountCache, summed from a private memo of per-line
// counts so that a text whose lines were seen before is never re-encoded.
//
//   LineCounter lines(*cache);
//   uint64_t n = lines.CountJoinedLines(RenderEvidenceText(blocks));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "tokenizer/line_memo.h"
#include "tokenizer/token_cache.h"

namespace morix {

// Where the last pre-split piece of `line` starts when that piece is a run
// of ASCII punctuation (with the one space before it) that a line feed after
// `line` would join; npos when that cannot be told from ASCII alone (UTF-8,
// control bytes or other white space before the run, or no run at all).
size_t LastPunctuationPiece(std::string_view line);

// Not thread-safe: one LineCounter per owner of the cache (the worker's main
// thread, the broker's owner thread). `cache` must outlive it.
//
// The per-line memo keeps within the cache's bounds: it holds at most
// cache.max_text_bytes() bytes, each line charged its length plus a fixed
// overhead, and never more than `max_memo_bytes`; with either cache bound 0
// (the memo off) it keeps nothing. Lines are far smaller than the texts the
// cache remembers, so its entry bound is not applied to them: 2048 lines
// would not hold one compilation's candidates. Clear the cache through
// Clear() so that the per-line memo goes with it.
class LineCounter {
 public:
  static constexpr size_t kDefaultMemoBytes = size_t{64} << 20;
  // Keys remembered at most (under 100 bytes each): a key outlives its cache
  // entry, since its fingerprint still finds the text without rendering it.
  static constexpr size_t kDefaultMaxKeyed = size_t{1} << 14;

  explicit LineCounter(TokenCountCache& cache, size_t max_memo_bytes = kDefaultMemoBytes,
                       size_t max_keyed = kDefaultMaxKeyed);
  LineCounter(const LineCounter&) = delete;
  LineCounter& operator=(const LineCounter&) = delete;

  // The token count of `text`, exactly as cache.Count(text) answers it and
  // with the same memo bookkeeping: one cache.CountWith(text, ...) call. On a
  // cache miss the count is summed from per-line counts when every line feed
  // of `text` joins a `}` to a `{` (the shape of rendered lines), else the
  // whole text is encoded.
  uint64_t CountJoinedLines(std::string_view text);
  // The same; afterwards `*entry` names the cache entry that holds `text`,
  // or none (TokenCountCache::CountWithEntry), so that a caller counting the
  // same text again can take the hit through cache().CountStored.
  uint64_t CountJoinedLines(std::string_view text, TokenCacheEntry* entry);

  // As CountJoinedLines of the text `render` appends to an empty string,
  // where `key` names that text exactly: a key always renders the same text
  // (a document node's serial for its full-document line). A key counted
  // before is looked up by the text's fingerprint and count, kept from its
  // last count, without rendering; the text is rendered only for a key new
  // since the cache was last cleared, and counted as CountJoinedLines would.
  uint64_t CountKeyedJoinedLines(uint64_t key, const std::function<void(std::string&)>& render);

  TokenCountCache& cache() { return cache_; }

  // Empties the cache (TokenCountCache::Clear) and then the per-line memo.
  // `LimitExceeded` from the cache leaves both as they were.
  Status Clear();

  // Releases the per-line memo only; counts are unaffected.
  void ClearLineMemo();
  size_t line_memo_entries() const { return memo_.size(); }
  size_t keyed_entries() const { return keyed_.size(); }
  size_t line_memo_bytes() const { return memo_.charged_bytes(); }

 private:
  uint64_t ComputeJoined(std::string_view text);
  uint64_t CountSegment(std::string_view segment);
  // The count of `segment`, a line and its line feed, from the per-line
  // memo's count of the line alone when the memo holds it and the line's
  // last piece is one LastPunctuationPiece finds; none otherwise.
  std::optional<uint64_t> FedLineCount(std::string_view segment);
  // Drops the keyed entries the cache no longer holds; all of them if that
  // leaves the map at its bound.
  void SweepKeyed();

  TokenCountCache& cache_;
  // The smaller of the cache's text-byte bound and `max_memo_bytes`; 0 when
  // the cache's memo is off.
  const uint64_t max_memo_bytes_;
  LineMemo memo_;  // segments and their counts
  // Key -> the cache entry its text was last counted in, the text's
  // fingerprint and its count; at most max_keyed_ entries.
  struct Keyed {
    TokenCacheEntry entry;
    TokenCachePrint print;
    uint64_t count = 0;
  };
  const size_t max_keyed_;
  std::unordered_map<uint64_t, Keyed> keyed_;
  std::string rendered_;  // scratch for CountKeyedJoinedLines
};

}  // namespace morix
