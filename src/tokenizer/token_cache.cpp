// The token-count memo: lookups and stores under one lock, encoding outside
// it, first-in first-out eviction bounded by entries and by text bytes;
// texts are kept as fingerprints.
#include <limits>

#include "tokenizer/token_cache_memo_internal.h"

namespace morix {

namespace {

// Both the hit and miss counters and the generation stop at this value: the counters stay there,
// and Clear refuses to go past it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

void SaturatingIncrement(uint64_t& n) {
  if (n != kMax) ++n;
}

}  // namespace

Result<std::unique_ptr<TokenCountCache>> TokenCountCache::Create(uint64_t max_entries, uint64_t max_text_bytes) {
  auto tokenizer = O200kTokenizer::Create();
  if (!tokenizer) return WorkerError::kTokenizer;
  return std::unique_ptr<TokenCountCache>(
      new MemoTokenCountCache(std::move(*tokenizer), max_entries, max_text_bytes));
}

MemoTokenCountCache::MemoTokenCountCache(std::unique_ptr<O200kTokenizer> tokenizer, uint64_t max_entries,
                                         uint64_t max_text_bytes)
    : tokenizer_(std::move(tokenizer)),
      max_entries_(max_entries),
      max_text_bytes_(max_text_bytes),
      key_(RandomSipKey()) {}

// Takes the lock twice, with `compute` between the two, so a slow encode doesn't hold up other
// callers. Two threads that miss on the same text may therefore both compute it and both count a
// miss; the second to relock finds the key present and stores nothing.
template <class Compute>
uint64_t MemoTokenCountCache::CountThrough(std::string_view text, const Compute& compute, TokenCacheEntry* entry,
                                           TokenCachePrint* print) {
  if (entry) *entry = TokenCacheEntry{};
  if (print) *print = TokenCachePrint{};
  if (!Holdable(text.size())) {
    // The memo can never hold this text: a miss, found without hashing it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      SaturatingIncrement(misses_);
      // The digest is left zero because CountPrinted tests the length first and never looks such a
      // print up.
      if (print) *print = TokenCachePrint{generation_, 0, 0, text.size()};
    }
    return compute();
  }
  uint64_t seen_generation;
  Print key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Hashed under the lock because Clear replaces key_ under it; the key and the generation read
    // here belong together.
    key = PrintOf(text);
    if (print) *print = TokenCachePrint{generation_, key.digest.lo, key.digest.hi, key.len};
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      SaturatingIncrement(hits_);
      if (entry) *entry = TokenCacheEntry{generation_, it->second};
      // Sequence numbers are consecutive, so the distance from the front is the index: with front
      // 5, sequence 7 is queue_[2].
      return queue_[it->second - front_sequence_].count;
    }
    SaturatingIncrement(misses_);
    seen_generation = generation_;
  }
  const uint64_t count = compute();
  std::lock_guard<std::mutex> lock(mu_);
  // A clear in between also changed the key, so the fingerprint is current
  // whenever the generation is.
  if (generation_ != seen_generation || memo_.count(key) != 0) return count;
  Store(key, count, entry);
  return count;
}

// Needs a holdable length and a key not yet in the memo. With a bound of 100 bytes, 90 held and 30
// coming in, evicting a 15-byte entry leaves 75 + 30 = 105, still too many; evicting a further
// 10-byte one gives 95, which fits.
void MemoTokenCountCache::Store(const Print& key, uint64_t count, TokenCacheEntry* entry) {
  while ((memo_.size() >= max_entries_ || text_bytes_ + key.len > max_text_bytes_) && !queue_.empty()) {
    const Stored& oldest = queue_.front();
    // `oldest` refers into the queue, so its print and length must be used before pop_front
    // destroys it.
    memo_.erase(oldest.print);
    text_bytes_ -= oldest.print.len;
    queue_.pop_front();
    ++front_sequence_;
  }
  const uint64_t sequence = front_sequence_ + queue_.size();
  queue_.push_back(Stored{key, count});
  memo_.emplace(key, sequence);
  text_bytes_ += key.len;
  if (entry) *entry = TokenCacheEntry{generation_, sequence};
}

uint64_t MemoTokenCountCache::Count(std::string_view text) {
  return CountThrough(text, [&] { return tokenizer_->Count(text); }, nullptr);
}

uint64_t MemoTokenCountCache::CountWith(std::string_view text, const std::function<uint64_t()>& compute) {
  return CountThrough(text, compute, nullptr);
}

uint64_t MemoTokenCountCache::CountWithEntry(std::string_view text, const std::function<uint64_t()>& compute,
                                             TokenCacheEntry* entry) {
  return CountThrough(text, compute, entry);
}

uint64_t MemoTokenCountCache::CountWithPrint(std::string_view text, const std::function<uint64_t()>& compute,
                                             TokenCacheEntry* entry, TokenCachePrint* print) {
  return CountThrough(text, compute, entry, print);
}

// The count is already known, so one lock spans lookup and store, and no second check for the key
// is needed.
std::optional<uint64_t> MemoTokenCountCache::CountPrinted(const TokenCachePrint& print, uint64_t count,
                                                          TokenCacheEntry* entry) {
  *entry = TokenCacheEntry{};
  std::lock_guard<std::mutex> lock(mu_);
  if (print.generation != generation_) return std::nullopt;
  if (!Holdable(print.len)) {
    SaturatingIncrement(misses_);
    return count;
  }
  const Print key{SipDigest128{print.lo, print.hi}, print.len};
  auto it = memo_.find(key);
  if (it != memo_.end()) {
    SaturatingIncrement(hits_);
    *entry = TokenCacheEntry{generation_, it->second};
    return queue_[it->second - front_sequence_].count;
  }
  SaturatingIncrement(misses_);
  Store(key, count, entry);
  return count;
}

// The sequence is compared with the front before subtracting, as an evicted number would wrap
// around. The pointer is good only while mu_ stays held.
const MemoTokenCountCache::Stored* MemoTokenCountCache::Live(const TokenCacheEntry& entry) const {
  if (entry.generation != generation_ || entry.sequence < front_sequence_ ||
      entry.sequence - front_sequence_ >= queue_.size()) {
    return nullptr;
  }
  return &queue_[entry.sequence - front_sequence_];
}

std::optional<uint64_t> MemoTokenCountCache::CountStored(const TokenCacheEntry& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  const Stored* s = Live(entry);
  if (!s) return std::nullopt;
  // A hit doesn't move the entry in the queue, so frequent use won't delay its eviction.
  SaturatingIncrement(hits_);
  return s->count;
}

bool MemoTokenCountCache::Holds(const TokenCacheEntry& entry) const {
  std::lock_guard<std::mutex> lock(mu_);
  return Live(entry) != nullptr;
}

uint64_t MemoTokenCountCache::CountUncached(std::string_view text) const { return tokenizer_->Count(text); }

TokenCacheStats MemoTokenCountCache::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return TokenCacheStats{hits_, misses_, static_cast<uint64_t>(memo_.size()), text_bytes_};
}

Status MemoTokenCountCache::Clear() {
  Memo fresh;
  std::deque<Stored> released;
  const SipKey new_key = RandomSipKey();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested before anything changes. A generation that wrapped to 0 could make old entries and
    // prints look current again.
    if (generation_ == kMax) return WorkerError::kLimitExceeded;
    memo_.swap(fresh);
    queue_.swap(released);
    key_ = new_key;
    hits_ = 0;
    misses_ = 0;
    text_bytes_ = 0;
    // Numbering can restart at 0 because the new generation already rules out entries handed out
    // earlier.
    front_sequence_ = 0;
    ++generation_;
  }
  // `fresh` and `released` now hold the old memo; they are freed here,
  // outside the lock.
  return Ok();
}

}  // namespace morix
