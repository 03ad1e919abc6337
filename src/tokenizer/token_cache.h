// The o200k_base token counter with its bounded memo of counts per text.
// Every token count in the system goes through one TokenCountCache.
//
//   auto cache = TokenCountCache::Create(2048, 8 << 20);
//   uint64_t n = (*cache)->Count("hello world");   // 2
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace morix {

// Names the encoding, this implementation and its version, and the ordinary
// mode (no special tokens). Sealed into every snapshot and prompt: raise the
// version whenever any count could change.
inline constexpr std::string_view kTokenizerId = "o200k_base/morix-bpe-1.0.0/ordinary";

// Names one stored entry of the memo without its text, for a caller that
// would otherwise render the same text again only to look it up. Valid
// until the entry is evicted or the memo cleared; never names another text.
struct TokenCacheEntry {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t generation = 0;
  uint64_t sequence = kNone;
};

// A text's keyed fingerprint and length as the memo takes them, for a
// caller that keeps it to look the same text up again without its bytes.
// Names the text only while the memo's generation is unchanged (a clear
// draws a fresh key); never names another text.
struct TokenCachePrint {
  static constexpr uint64_t kNone = ~uint64_t{0};
  uint64_t generation = kNone;
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t len = 0;
};

struct TokenCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t entries = 0;
  uint64_t text_bytes = 0;
};

class TokenCountCache {
 public:
  // `Tokenizer` when the encoder cannot be built. A bound of 0 turns the
  // memo off.
  static Result<std::unique_ptr<TokenCountCache>> Create(uint64_t max_entries, uint64_t max_text_bytes);

  virtual ~TokenCountCache() = default;

  // The o200k_base token count of `text` (ordinary mode), through the memo.
  virtual uint64_t Count(std::string_view text) = 0;

  // As Count, with the same memo bookkeeping (hit, miss, store, evict), but
  // on a miss the count is taken from `compute` instead of encoding `text`.
  // `compute` must return exactly what encoding `text` would.
  virtual uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) = 0;

  // As CountWith; afterwards `*entry` names the entry that holds `text`, or
  // none (kNone) when the memo does not hold it. This default names none.
  virtual uint64_t CountWithEntry(std::string_view text, const std::function<uint64_t()>& compute,
                                  TokenCacheEntry* entry) {
    *entry = TokenCacheEntry{};
    return CountWith(text, compute);
  }

  // As CountWithEntry; afterwards `*print` names `text` for CountPrinted, or
  // nothing (generation kNone). This default names nothing.
  virtual uint64_t CountWithPrint(std::string_view text, const std::function<uint64_t()>& compute,
                                  TokenCacheEntry* entry, TokenCachePrint* print) {
    *print = TokenCachePrint{};
    return CountWithEntry(text, compute, entry);
  }

  // When `print` is current: does exactly what CountWithEntry would do for
  // the text it names, whose count is `count` (a hit, or a miss that stores
  // it), and returns the count. Otherwise none, and nothing changes. This
  // default always answers none.
  virtual std::optional<uint64_t> CountPrinted(const TokenCachePrint& print, uint64_t count,
                                               TokenCacheEntry* entry) {
    (void)print;
    (void)count;
    *entry = TokenCacheEntry{};
    return std::nullopt;
  }

  // When `entry` still holds its text: counts a hit, exactly as a lookup of
  // that text would, and returns the stored count. Otherwise none, and
  // nothing changes. This default always answers none.
  virtual std::optional<uint64_t> CountStored(const TokenCacheEntry& entry) {
    (void)entry;
    return std::nullopt;
  }
  // Whether `entry` still holds its text; changes nothing.
  virtual bool Holds(const TokenCacheEntry& entry) const {
    (void)entry;
    return false;
  }

  // Encodes `text` without touching the memo or its counters.
  virtual uint64_t CountUncached(std::string_view text) const = 0;

  virtual TokenCacheStats Stats() const = 0;

  // The bounds fixed at construction; a memo in front of this cache keeps
  // within them too.
  virtual uint64_t max_entries() const = 0;
  virtual uint64_t max_text_bytes() const = 0;

  // Empties the memo and zeroes the counters; `LimitExceeded` when the
  // generation counter is at its largest value (nothing is cleared then).
  virtual Status Clear() = 0;
};

}  // namespace morix
