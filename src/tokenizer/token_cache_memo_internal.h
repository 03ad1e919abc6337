// MemoTokenCountCache: the TokenCountCache behind TokenCountCache::Create.
// Internal to the tokenizer folder; callers use token_cache.h.
#pragma once

#include <deque>
#include <mutex>
#include <string>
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
  std::optional<uint64_t> CountStored(const TokenCacheEntry& entry) override;
  bool Holds(const TokenCacheEntry& entry) const override;
  uint64_t CountUncached(std::string_view text) const override;
  TokenCacheStats Stats() const override;
  uint64_t max_entries() const override { return max_entries_; }
  uint64_t max_text_bytes() const override { return max_text_bytes_; }
  Status Clear() override;

 private:
  friend class TokenCountCacheTestPeer;

  // A text with its keyed hash, computed once per count and kept with the
  // stored text so neither the second lookup of a miss nor an eviction
  // hashes the text again.
  struct HashedText {
    std::string_view text;
    uint64_t hash;
    bool operator==(const HashedText& o) const { return text == o.text; }
  };
  struct StoredHash {
    size_t operator()(const HashedText& k) const { return static_cast<size_t>(k.hash); }
  };
  struct Stored {
    std::string text;
    uint64_t hash;
    uint64_t count;
  };
  // Text -> its entry's sequence number. Keys are views of the strings in
  // queue_, which never move: a deque keeps its elements in place when
  // either end grows or shrinks.
  using Memo = std::unordered_map<HashedText, uint64_t, StoredHash>;

  template <class Compute>
  uint64_t CountThrough(std::string_view text, const Compute& compute, TokenCacheEntry* entry);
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
