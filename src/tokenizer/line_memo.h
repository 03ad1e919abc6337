// LineMemo: a bounded first-in first-out memo from line texts to their
// token counts, for LineCounter. Each line is charged its length plus a
// fixed overhead against the bound; the oldest lines leave first. A line is
// kept as its 128-bit keyed fingerprint, not its bytes: under a secret key
// drawn per memo, two lines share one with probability about 2^-128.
//
//   LineMemo memo(8 << 20);
//   if (auto n = memo.Find(line)) return *n;
//   memo.Add(line, Encode(line));
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "tokenizer/keyed_hash_internal.h"

namespace morix {

class LineMemo {
 public:
  // Charged per line on top of its bytes, so that many tiny lines cannot
  // grow the memo past its bound. A line really costs about 40 bytes
  // whatever its length (its entry and its share of the table), so the
  // memory held is well under the charges.
  static constexpr size_t kEntryOverhead = 96;

  explicit LineMemo(uint64_t max_bytes);
  LineMemo(const LineMemo&) = delete;
  LineMemo& operator=(const LineMemo&) = delete;

  // The count stored for exactly these bytes, if any.
  std::optional<uint64_t> Find(std::string_view line) const;
  // The same; `*print` gets the line's fingerprint, for an Add that follows
  // without a change to the memo in between.
  std::optional<uint64_t> Find(std::string_view line, SipDigest128* print) const;
  // Keeps `line` (not already held) with its count, evicting the
  // oldest lines until the charges fit the bound. A line charged more than
  // the whole bound, or with a count over 2^32 - 1, is not kept.
  void Add(std::string_view line, uint64_t count);
  // As Add, with the fingerprint Find gave for `line`.
  void Add(std::string_view line, const SipDigest128& print, uint64_t count);
  // Forgets every line and gives back the memory; a fresh key follows.
  void Clear();

  size_t size() const { return entries_.size(); }
  // The charges of the lines held: at most the bound.
  size_t charged_bytes() const { return charged_; }

 private:
  struct Entry {
    SipDigest128 print;
    uint32_t len;
    uint32_t count;
  };
  static constexpr uint64_t kSequenceMask = 0x7FFFFFFF;

  // A line's tag picks its home slot too, so the table never rehashes.
  static uint32_t Tag(const SipDigest128& print) { return static_cast<uint32_t>(print.lo >> 32); }
  SipDigest128 PrintOf(std::string_view line) const { return SipHash13x128(key_, line); }
  // The sequence number a slot names (its low 31 bits, plus one, are kept).
  uint64_t SequenceOf(uint64_t slot) const {
    return front_ + (((slot & 0xFFFFFFFF) - 1 - front_) & kSequenceMask);
  }
  const Entry& At(uint64_t sequence) const { return entries_[sequence - front_]; }
  void EvictOldest();
  void GrowTable();

  const uint64_t max_bytes_;
  SipKey key_;
  size_t charged_ = 0;
  // Lines oldest first; the oldest has sequence number front_.
  std::deque<Entry> entries_;
  uint64_t front_ = 0;
  // Linear probing from slot tag & mask, at most three quarters full; a
  // slot holds tag << 32 | (sequence & kSequenceMask) + 1, 0 when empty.
  std::vector<uint64_t> table_;
};

}  // namespace morix
