// MemoTokenCountCache: the TokenCountCache behind TokenCountCache::Create.
// Internal to the tokenizer folder; callers use token_cache.h.
#pragma once

#include <deque>
#include <mutex>
#include <unordered_map>

#include "tokenizer/keyed_hash_internal.h"
#include "tokenizer/token_cache.h"
#include "tokenizer/tokenizer.h"

namespace morix {

class MemoTokenCountCache final : public TokenCountCache {
 public:
  MemoTokenCountCache(std::unique_ptr<O200kTokenizer> tokenizer, uint64_t max_entries, uint64_t max_text_bytes);
  MemoTokenCountCache(const MemoTokenCountCache&) = delete;
  MemoTokenCountCache& operator=(const MemoTokenCountCache&) = delete;

  uint64_t Count(std::string_view text) override;
  uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) override;
  uint64_t CountWithEntry(std::string_view text, const std::function<uint64_t()>& compute,
                          TokenCacheEntry* entry) override;
  uint64_t CountWithPrint(std::string_view text, const std::function<uint64_t()>& compute, TokenCacheEntry* entry,
                          TokenCachePrint* print) override;
  std::optional<uint64_t> CountPrinted(const TokenCachePrint& print, uint64_t count, TokenCacheEntry* entry) override;
  std::optional<uint64_t> CountStored(const TokenCacheEntry& entry) override;
  bool Holds(const TokenCacheEntry& entry) const override;
  uint64_t CountUncached(std::string_view text) const override;
  TokenCacheStats Stats() const override;
  uint64_t max_entries() const override { return max_entries_; }
  uint64_t max_text_bytes() const override { return max_text_bytes_; }
  Status Clear() override;

 private:
  friend class TokenCountCacheTestPeer;

  // A text as the memo keeps it: its 128-bit keyed fingerprint and its
  // length, never its bytes. Under the secret key, fresh per clear, two
  // texts share a fingerprint with probability about 2^-128.
  struct Print {
    SipDigest128 digest;
    uint64_t len = 0;
    bool operator==(const Print& o) const { return digest == o.digest && len == o.len; }
  };
  struct PrintHash {
    size_t operator()(const Print& k) const { return static_cast<size_t>(k.digest.lo); }
  };
  struct Stored {
    Print print;
    uint64_t count;
  };
  // Fingerprint -> its entry's sequence number.
  using Memo = std::unordered_map<Print, uint64_t, PrintHash>;

  Print PrintOf(std::string_view text) const { return Print{SipHash13x128(key_, text), text.size()}; }
  template <class Compute>
  uint64_t CountThrough(std::string_view text, const Compute& compute, TokenCacheEntry* entry,
                        TokenCachePrint* print = nullptr);
  // Whether the memo can ever hold a text of `len` bytes.
  bool Holdable(uint64_t len) const { return max_entries_ != 0 && max_text_bytes_ != 0 && len <= max_text_bytes_; }
  // Stores `key` with its count, evicting the oldest entries to fit; names
  // the new entry in `*entry` when given. Under mu_.
  void Store(const Print& key, uint64_t count, TokenCacheEntry* entry);
  // The stored entry `entry` names, if it still holds its text. Under mu_.
  const Stored* Live(const TokenCacheEntry& entry) const;

  const std::unique_ptr<O200kTokenizer> tokenizer_;
  const uint64_t max_entries_;
  const uint64_t max_text_bytes_;

  mutable std::mutex mu_;
  SipKey key_;  // fresh per process and per clear
  Memo memo_;
  std::deque<Stored> queue_;  // oldest first
  // Entries are numbered in the order stored, from 0 per generation; queue_
  // holds the numbers [front_sequence_, front_sequence_ + queue_.size()).
  uint64_t front_sequence_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t text_bytes_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace morix
