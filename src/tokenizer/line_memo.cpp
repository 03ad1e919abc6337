// The line memo: fingerprints and counts in a deque, a probe table of tags
// and sequence numbers over them.
#include "tokenizer/line_memo.h"

#include "common/table_hash.h"

namespace morix {

// Finds counts by line fingerprint and drops the oldest lines to stay within a byte bound. Table
// slots name entries by sequence number, not position, so removing the front entry leaves the
// other slots valid.
LineMemo::LineMemo(uint64_t max_bytes) : max_bytes_(max_bytes), key_(RandomSipKey()) {}

std::optional<uint64_t> LineMemo::Find(std::string_view line) const {
  if (entries_.empty()) return std::nullopt;
  SipDigest128 print;
  return Find(line, &print);
}

std::optional<uint64_t> LineMemo::Find(std::string_view line, SipDigest128* out) const {
  *out = PrintOf(line);
  // An empty memo may have no table to probe, but the fingerprint is already set for a following
  // Add.
  if (entries_.empty()) return std::nullopt;
  const SipDigest128& print = *out;
  const uint32_t tag = Tag(print);
  const size_t mask = table_.size() - 1;
  // Ends because Add leaves at least a quarter of the slots empty.
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t slot = table_[i];
    if (slot == 0) return std::nullopt;
    if (static_cast<uint32_t>(slot >> 32) != tag) continue;
    const Entry& e = At(SequenceOf(slot));
    if (e.print == print && e.len == line.size()) return e.count;
  }
}

void LineMemo::Add(std::string_view line, uint64_t count) { Add(line, PrintOf(line), count); }

void LineMemo::Add(std::string_view line, const SipDigest128& print, uint64_t count) {
  const size_t need = line.size() + kEntryOverhead;
  // Refused before evicting, so an oversized line displaces nothing.
  if (need > max_bytes_ || count > UINT32_MAX) return;
  while (charged_ + need > max_bytes_ && !entries_.empty()) EvictOldest();
  // Counts the new line too: with 64 slots, the 49th line triggers growth. Must precede the mask
  // below.
  if ((entries_.size() + 1) * 4 > table_.size() * 3) GrowTable();

  const uint64_t sequence = front_ + entries_.size();
  entries_.push_back(Entry{print, static_cast<uint32_t>(line.size()), static_cast<uint32_t>(count)});
  charged_ += need;

  const uint32_t tag = Tag(print);
  const size_t mask = table_.size() - 1;
  size_t i = tag & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  // The plus one keeps a slot nonzero even when tag and sequence are both 0.
  table_[i] = (uint64_t{tag} << 32) | ((sequence & kSequenceMask) + 1);
}

void LineMemo::EvictOldest() {
  const Entry& e = entries_.front();
  // Rebuilds the exact value Add stored, so front_ must not have advanced yet.
  const uint64_t want = (uint64_t{Tag(e.print)} << 32) | ((front_ & kSequenceMask) + 1);
  EraseProbedSlot(table_, want);
  charged_ -= e.len + kEntryOverhead;
  entries_.pop_front();
  ++front_;
}

void LineMemo::GrowTable() {
  RehashProbedTable(table_, table_.empty() ? 64 : table_.size() * 2);
}

void LineMemo::Clear() {
  entries_ = std::deque<Entry>();
  table_ = std::vector<uint64_t>();
  charged_ = 0;
  front_ = 0;
  key_ = RandomSipKey();
}

}  // namespace morix
