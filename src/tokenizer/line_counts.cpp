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

}  // namespace

LineCounter::LineCounter(TokenCountCache& cache, size_t max_memo_bytes)
    : cache_(cache),
      max_memo_bytes_(cache.max_entries() == 0 ? 0 : std::min<uint64_t>(cache.max_text_bytes(), max_memo_bytes)),
      memo_(max_memo_bytes_),
      max_keyed_(static_cast<size_t>(std::clamp<uint64_t>(cache.max_entries(), 32, 32768)) * 2) {}

uint64_t LineCounter::CountJoinedLines(std::string_view text) {
  return cache_.CountWith(text, [this, text]() { return ComputeJoined(text); });
}

uint64_t LineCounter::CountJoinedLines(std::string_view text, TokenCacheEntry* entry) {
  return cache_.CountWithEntry(text, [this, text]() { return ComputeJoined(text); }, entry);
}

uint64_t LineCounter::CountKeyedJoinedLines(uint64_t key, const std::function<void(std::string&)>& render) {
  auto it = keyed_.find(key);
  if (it != keyed_.end()) {
    if (std::optional<uint64_t> n = cache_.CountStored(it->second.entry)) return *n;
  }
  // The text must be rendered for the cache to take it, but a key counted
  // before has its count already: the per-line memo is not asked again.
  rendered_.clear();
  render(rendered_);
  const std::string_view text = rendered_;
  TokenCacheEntry entry;
  const uint64_t n = cache_.CountWithEntry(
      text, [this, text, it]() { return it != keyed_.end() ? it->second.count : ComputeJoined(text); }, &entry);
  // A text the cache did not take keeps its count here all the same.
  if (it != keyed_.end()) {
    it->second.entry = entry;
  } else {
    if (keyed_.size() >= max_keyed_) SweepKeyed();
    keyed_.emplace(key, Keyed{entry, n});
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
  if (std::optional<uint64_t> n = memo_.Find(segment)) return *n;
  const uint64_t n = cache_.CountUncached(segment);
  memo_.Add(segment, n);
  return n;
}

}  // namespace morix
