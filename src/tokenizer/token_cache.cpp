// The token-count memo: lookups and stores under one lock, encoding outside
// it, first-in first-out eviction bounded by entries and by text bytes.
#include <limits>

#include "tokenizer/token_cache_memo_internal.h"

namespace morix {

namespace {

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

template <class Compute>
uint64_t MemoTokenCountCache::CountThrough(std::string_view text, const Compute& compute, TokenCacheEntry* entry) {
  if (entry) *entry = TokenCacheEntry{};
  if (max_entries_ == 0 || max_text_bytes_ == 0 || text.size() > max_text_bytes_) {
    // The memo can never hold this text: a miss, found without hashing it.
    {
      std::lock_guard<std::mutex> lock(mu_);
      SaturatingIncrement(misses_);
    }
    return compute();
  }
  uint64_t seen_generation;
  HashedText key{text, 0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    key.hash = SipHash13(key_, text);
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      SaturatingIncrement(hits_);
      if (entry) *entry = TokenCacheEntry{generation_, it->second};
      return queue_[it->second - front_sequence_].count;
    }
    SaturatingIncrement(misses_);
    seen_generation = generation_;
  }
  const uint64_t count = compute();
  // Copy before locking: the copy is the memo's one stored instance.
  std::string stored(text);
  std::lock_guard<std::mutex> lock(mu_);
  // A clear in between also changed the hash key, so the hash is current
  // whenever the generation is.
  if (generation_ != seen_generation || memo_.count(key) != 0) return count;
  while ((memo_.size() >= max_entries_ || text_bytes_ + text.size() > max_text_bytes_) && !queue_.empty()) {
    const Stored& oldest = queue_.front();
    memo_.erase(HashedText{oldest.text, oldest.hash});
    text_bytes_ -= oldest.text.size();
    queue_.pop_front();
    ++front_sequence_;
  }
  const uint64_t sequence = front_sequence_ + queue_.size();
  queue_.push_back(Stored{std::move(stored), key.hash, count});
  memo_.emplace(HashedText{queue_.back().text, key.hash}, sequence);
  text_bytes_ += text.size();
  if (entry) *entry = TokenCacheEntry{generation_, sequence};
  return count;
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
    if (generation_ == kMax) return WorkerError::kLimitExceeded;
    // The old memo's keys view the old queue's strings: both go together.
    memo_.swap(fresh);
    queue_.swap(released);
    key_ = new_key;
    hits_ = 0;
    misses_ = 0;
    text_bytes_ = 0;
    front_sequence_ = 0;
    ++generation_;
  }
  // `fresh` now holds the old memo; it and the old texts are freed here,
  // outside the lock. The map goes first since its keys view the texts.
  fresh = Memo();
  return Ok();
}

}  // namespace morix
