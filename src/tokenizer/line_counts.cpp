// Per-line token counts behind CountJoinedLines.
//
// Why the sum is exact: rendered lines are compact JSON objects, so a line
// ends in `}` and the next begins with `{`. Under the o200k_base pre-split the
// `}` belongs to a punctuation piece ` ?[^\s\p{L}\p{N}]+[\r\n/]*`, which takes
// the line feed and stops at `{`; pieces are found left to right with only
// one character of lookahead, so no piece crosses the boundary and the pieces
// of a line do not depend on what precedes it. Hence
//   count(l1 LF l2 ... LF lk) = sum_{i<k} count(li LF) + count(lk).
// Texts of any other shape are encoded whole.
//
// A line counted alone gives its count with a line feed after it cheaply:
// when the line ends in a run of ASCII punctuation (the `}` and what comes
// before it) preceded by a letter, a digit or one space, the feed joins that
// run's piece ` ?[^\s\p{L}\p{N}]+[\r\n/]*` and changes no other piece, so
//   count(l LF) = count(l) - count(P) + count(P LF)
// for the last piece P. Before UTF-8 or other bytes the run may reach
// further back, and the line is encoded whole.
#include "tokenizer/line_counts.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace morix {
namespace {

// True when every line feed of `text` has a `}` before it and a `{` after.
bool JoinsRenderedLines(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (hit == nullptr) return true;
    const char* lf = static_cast<const char*>(hit);
    if (lf == begin || lf[-1] != '}' || lf + 1 == end || lf[1] != '{') return false;
    p = lf + 1;
  }
  return true;
}

bool AsciiPunctuation(unsigned char c) {
  return c > 0x20 && c < 0x7f && !(c >= '0' && c <= '9') && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

}  // namespace

size_t LastPunctuationPiece(std::string_view line) {
  size_t i = line.size();
  while (i > 0 && AsciiPunctuation(static_cast<unsigned char>(line[i - 1]))) --i;
  if (i == line.size()) return std::string_view::npos;
  if (i == 0) return 0;
  const unsigned char before = static_cast<unsigned char>(line[i - 1]);
  if (before == ' ') return i - 1;
  if (before < 0x80 && !AsciiPunctuation(before) && before > 0x20 && before != 0x7f) return i;
  // A byte of UTF-8 may be punctuation that belongs to the piece, and a
  // control byte or other white space may split it otherwise.
  return std::string_view::npos;
}

LineCounter::LineCounter(TokenCountCache& cache, size_t max_memo_bytes, size_t max_keyed)
    : cache_(cache),
      max_memo_bytes_(cache.max_entries() == 0 ? 0 : std::min<uint64_t>(cache.max_text_bytes(), max_memo_bytes)),
      memo_(max_memo_bytes_),
      max_keyed_(std::max<size_t>(max_keyed, 1)) {}

uint64_t LineCounter::CountJoinedLines(std::string_view text) {
  return cache_.CountWith(text, [this, text]() { return ComputeJoined(text); });
}

uint64_t LineCounter::CountJoinedLines(std::string_view text, TokenCacheEntry* entry) {
  return cache_.CountWithEntry(text, [this, text]() { return ComputeJoined(text); }, entry);
}

uint64_t LineCounter::CountKeyedJoinedLines(uint64_t key, const std::function<void(std::string&)>& render) {
  auto it = keyed_.find(key);
  if (it != keyed_.end()) {
    Keyed& k = it->second;
    if (std::optional<uint64_t> n = cache_.CountStored(k.entry)) return *n;
    // The cache lost the entry, but the fingerprint still names the text:
    // the lookup (and the store after a miss) needs no rendering.
    if (std::optional<uint64_t> n = cache_.CountPrinted(k.print, k.count, &k.entry)) return *n;
  }
  rendered_.clear();
  render(rendered_);
  const std::string_view text = rendered_;
  TokenCacheEntry entry;
  TokenCachePrint print;
  // A key counted before (under an older generation) has its count already:
  // the per-line memo is not asked again.
  const uint64_t n = cache_.CountWithPrint(
      text, [this, text, it]() { return it != keyed_.end() ? it->second.count : ComputeJoined(text); }, &entry,
      &print);
  // A text the cache did not take keeps its count here all the same.
  if (it != keyed_.end()) {
    it->second.entry = entry;
    it->second.print = print;
  } else {
    if (keyed_.size() >= max_keyed_) SweepKeyed();
    keyed_.emplace(key, Keyed{entry, print, n});
  }
  // The scratch is kept for the next line, unless a huge text grew it.
  if (rendered_.capacity() > (size_t{1} << 20)) std::string().swap(rendered_);
  return n;
}

void LineCounter::SweepKeyed() {
  std::erase_if(keyed_, [this](const auto& kv) { return !cache_.Holds(kv.second.entry); });
  if (keyed_.size() >= max_keyed_) keyed_.clear();
}

Status LineCounter::Clear() {
  MORIX_TRY(cache_.Clear());
  ClearLineMemo();
  keyed_.clear();
  return Ok();
}

void LineCounter::ClearLineMemo() { memo_.Clear(); }

uint64_t LineCounter::ComputeJoined(std::string_view text) {
  if (text.empty() || !JoinsRenderedLines(text)) return cache_.CountUncached(text);
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    // Each segment keeps its own line feed: the feed is part of its last piece.
    total += CountSegment(text.substr(pos, next - pos));
    pos = next;
  }
  return total;
}

uint64_t LineCounter::CountSegment(std::string_view segment) {
  SipDigest128 print;
  if (std::optional<uint64_t> n = memo_.Find(segment, &print)) return *n;
  std::optional<uint64_t> fed = FedLineCount(segment);
  const uint64_t n = fed ? *fed : cache_.CountUncached(segment);
  memo_.Add(segment, print, n);
  return n;
}

std::optional<uint64_t> LineCounter::FedLineCount(std::string_view segment) {
  if (segment.size() < 2 || segment.back() != '\n') return std::nullopt;
  const std::string_view line = segment.substr(0, segment.size() - 1);
  const size_t start = LastPunctuationPiece(line);
  if (start == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> whole = memo_.Find(line);
  if (!whole) return std::nullopt;
  return *whole - cache_.CountUncached(line.substr(start)) + cache_.CountUncached(segment.substr(start));
}

}  // namespace morix
