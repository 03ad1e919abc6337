// MemoTokenCountCache: the TokenCountCache behind TokenCountCache::Create.
// Internal to the prompt folder; callers use token_cache.h.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "prompt/keyed_hash.h"
#include "prompt/token_cache.h"
#include "prompt/tokenizer.h"

namespace morix {

class MemoTokenCountCache final : public TokenCountCache {
 public:
  MemoTokenCountCache(std::unique_ptr<O200kTokenizer> tokenizer, uint64_t max_entries, uint64_t max_text_bytes);
  MemoTokenCountCache(const MemoTokenCountCache&) = delete;
  MemoTokenCountCache& operator=(const MemoTokenCountCache&) = delete;

  uint64_t Count(std::string_view text) override;
  uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) override;
  uint64_t CountUncached(std::string_view text) const override;
  TokenCacheStats Stats() const override;
  Status Clear() override;

 private:
  friend class TokenCountCacheTestPeer;

  struct KeyedTextHash {
    SipKey key;
    size_t operator()(std::string_view s) const { return static_cast<size_t>(SipHash13(key, s)); }
  };
  // Keys are views of the strings in queue_, which never move: a deque keeps
  // its elements in place when either end grows or shrinks.
  using Memo = std::unordered_map<std::string_view, uint64_t, KeyedTextHash>;

  template <class Compute>
  uint64_t CountThrough(std::string_view text, const Compute& compute);

  const std::unique_ptr<O200kTokenizer> tokenizer_;
  const uint64_t max_entries_;
  const uint64_t max_text_bytes_;

  mutable std::mutex mu_;
  Memo memo_;
  std::deque<std::string> queue_;  // oldest first
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t text_bytes_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace morix
