// The token-count memo: bounds, first-in first-out eviction, counters,
// clearing, the generation guard, CountWith, and a two-thread smoke test.
#include "tokenizer/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/keyed_hash_internal.h"
#include "tokenizer/token_cache_memo_internal.h"

namespace morix {

// Reaches into the memo for the invariants and the counters that no public
// call can set.
class TokenCountCacheTestPeer {
 public:
  static MemoTokenCountCache& Memo(TokenCountCache& c) { return static_cast<MemoTokenCountCache&>(c); }
  static void SetGeneration(TokenCountCache& c, uint64_t g) {
    std::lock_guard<std::mutex> lock(Memo(c).mu_);
    Memo(c).generation_ = g;
  }
  static uint64_t Generation(TokenCountCache& c) {
    std::lock_guard<std::mutex> lock(Memo(c).mu_);
    return Memo(c).generation_;
  }
  static void SetCounters(TokenCountCache& c, uint64_t hits, uint64_t misses) {
    std::lock_guard<std::mutex> lock(Memo(c).mu_);
    Memo(c).hits_ = hits;
    Memo(c).misses_ = misses;
  }
  // The memo's texts, oldest first, each named by the one text of
  // `universe` with its fingerprint, after checking that the map and the
  // queue hold the same entries once each and that text_bytes is the sum
  // of their lengths.
  static std::vector<std::string> Texts(TokenCountCache& c, const std::vector<std::string>& universe) {
    auto& m = Memo(c);
    std::lock_guard<std::mutex> lock(m.mu_);
    std::vector<std::string> out;
    uint64_t bytes = 0;
    EXPECT_EQ(m.memo_.size(), m.queue_.size());
    for (const auto& stored : m.queue_) {
      auto it = m.memo_.find(stored.print);
      EXPECT_TRUE(it != m.memo_.end());
      // The map names the entry by its place in the queue.
      if (it != m.memo_.end()) {
        EXPECT_EQ(it->second, m.front_sequence_ + out.size());
      }
      std::vector<std::string> named;
      for (const std::string& t : universe) {
        if (m.PrintOf(t) == stored.print) named.push_back(t);
      }
      EXPECT_EQ(named.size(), 1u);
      bytes += stored.print.len;
      out.push_back(named.empty() ? std::string("<unknown>") : named.front());
    }
    EXPECT_EQ(bytes, m.text_bytes_);
    return out;
  }
};

namespace {

using Peer = TokenCountCacheTestPeer;
using Texts = std::vector<std::string>;

std::unique_ptr<TokenCountCache> NewCache(uint64_t entries, uint64_t bytes) {
  auto c = TokenCountCache::Create(entries, bytes);
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(*c) : nullptr;
}

void ExpectStats(const TokenCountCache& c, uint64_t hits, uint64_t misses, uint64_t entries, uint64_t bytes) {
  TokenCacheStats s = c.Stats();
  EXPECT_EQ(s.hits, hits);
  EXPECT_EQ(s.misses, misses);
  EXPECT_EQ(s.entries, entries);
  EXPECT_EQ(s.text_bytes, bytes);
}

TEST(TokenCountCacheTest, IdentifierNamesEncodingVersionAndMode) {
  EXPECT_EQ(kTokenizerId, "o200k_base/morix-bpe-1.0.0/ordinary");
}

TEST(TokenCountCacheTest, EitherBoundZeroTurnsTheMemoOff) {
  for (auto [entries, bytes] : {std::pair<uint64_t, uint64_t>{0, 1 << 20}, {2048, 0}, {0, 0}}) {
    auto c = NewCache(entries, bytes);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(c->Count("hello world"), 2u);
      EXPECT_EQ(c->Count(""), 0u);
      ExpectStats(*c, 0, 2 * i, 0, 0);
    }
  }
}

TEST(TokenCountCacheTest, EmptyTextIsRememberedAsAnEntryOfZeroBytes) {
  auto c = NewCache(8, 100);
  EXPECT_EQ(c->Count(""), 0u);
  ExpectStats(*c, 0, 1, 1, 0);
  EXPECT_EQ(c->Count(""), 0u);
  ExpectStats(*c, 1, 1, 1, 0);
}

TEST(TokenCountCacheTest, RepeatedTextIsAHit) {
  auto c = NewCache(8, 100);
  EXPECT_EQ(c->Count("hello world"), 2u);
  EXPECT_EQ(c->Count("hello world"), 2u);
  ExpectStats(*c, 1, 1, 1, 11);
  // Same bytes, other length: a different text.
  EXPECT_EQ(c->Count(std::string_view("hello world\0", 12)), 3u);
  ExpectStats(*c, 1, 2, 2, 23);
}

TEST(TokenCountCacheTest, TextOfExactlyTheByteBoundEvictsEverythingOlder) {
  const Texts all{"abc", "defg", "0123456789", "0123456789a"};
  auto c = NewCache(8, 10);
  c->Count("abc");
  c->Count("defg");
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"abc", "defg"}));
  c->Count("0123456789");
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"0123456789"}));
  ExpectStats(*c, 0, 3, 1, 10);
  // One byte longer: counted, not remembered, nothing evicted.
  EXPECT_EQ(c->Count("0123456789a"), c->CountUncached("0123456789a"));
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"0123456789"}));
  ExpectStats(*c, 0, 4, 1, 10);
}

TEST(TokenCountCacheTest, ByteBoundEvictsOnlyAsManyOldestAsNeeded) {
  const Texts all{"aaa", "bbb", "ccc", "dddd"};
  auto c = NewCache(8, 10);
  c->Count("aaa");
  c->Count("bbb");
  c->Count("ccc");
  c->Count("dddd");  // 3 + 3 + 3 + 4 > 10: "aaa" goes
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"bbb", "ccc", "dddd"}));
  ExpectStats(*c, 0, 4, 3, 10);
}

TEST(TokenCountCacheTest, EntryBoundOfOneKeepsTheLatest) {
  const Texts all{"first", "second"};
  auto c = NewCache(1, 1000);
  c->Count("first");
  c->Count("second");
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"second"}));
  c->Count("first");
  ExpectStats(*c, 0, 3, 1, 5);
}

TEST(TokenCountCacheTest, EvictionFollowsInsertionNotUse) {
  const Texts all{"a", "b", "c"};
  auto c = NewCache(2, 1000);
  c->Count("a");
  c->Count("b");
  c->Count("a");  // hit: "a" stays oldest
  c->Count("c");  // evicts "a"
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"b", "c"}));
  c->Count("b");
  ExpectStats(*c, 2, 3, 2, 2);
  c->Count("a");
  ExpectStats(*c, 2, 4, 2, 2);
  EXPECT_EQ(Peer::Texts(*c, all), (Texts{"c", "a"}));
}

TEST(TokenCountCacheTest, ClearZeroesCountersAndForgetsTexts) {
  auto c = NewCache(8, 100);
  const std::string text = "<|endoftext|> is ordinary text";
  const uint64_t n = c->Count(text);
  EXPECT_EQ(n, c->CountUncached(text));
  c->Count(text);
  ExpectStats(*c, 1, 1, 1, text.size());
  ASSERT_TRUE(c->Clear().ok());
  ExpectStats(*c, 0, 0, 0, 0);
  EXPECT_EQ(Peer::Generation(*c), 1u);
  EXPECT_EQ(c->Count(text), n);
  ExpectStats(*c, 0, 1, 1, text.size());
  EXPECT_EQ(c->Count(text), n);
  ExpectStats(*c, 1, 1, 1, text.size());
}

TEST(TokenCountCacheTest, ClearAtTheLargestGenerationChangesNothing) {
  auto c = NewCache(8, 100);
  c->Count("kept");
  c->Count("kept");
  Peer::SetGeneration(*c, std::numeric_limits<uint64_t>::max());
  Status s = c->Clear();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), WorkerError::kLimitExceeded);
  ExpectStats(*c, 1, 1, 1, 4);
  c->Count("kept");
  ExpectStats(*c, 2, 1, 1, 4);
  // One below the largest still clears, once.
  Peer::SetGeneration(*c, std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_TRUE(c->Clear().ok());
  ExpectStats(*c, 0, 0, 0, 0);
  EXPECT_FALSE(c->Clear().ok());
}

TEST(TokenCountCacheTest, CountersSaturate) {
  auto c = NewCache(8, 100);
  c->Count("x");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  Peer::SetCounters(*c, max - 1, max);
  c->Count("x");
  c->Count("x");
  c->Count("y");
  ExpectStats(*c, max, max, 2, 2);
}

TEST(TokenCountCacheTest, CountWithStoresTheComputedCountOnAMissOnly) {
  auto c = NewCache(8, 100);
  int calls = 0;
  auto compute = [&] {
    ++calls;
    return uint64_t{2};
  };
  EXPECT_EQ(c->CountWith("hello world", compute), 2u);
  EXPECT_EQ(c->CountWith("hello world", compute), 2u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c->Count("hello world"), 2u);
  ExpectStats(*c, 2, 1, 1, 11);
  // The memo remembers what compute gave, so Count answers it too (compute
  // must agree with the encoder; here it deliberately does not).
  EXPECT_EQ(c->CountWith("abc", [] { return uint64_t{99}; }), 99u);
  EXPECT_EQ(c->Count("abc"), 99u);
  EXPECT_NE(c->CountUncached("abc"), 99u);
}

TEST(TokenCountCacheTest, CountFinishedAfterAClearIsNotStored) {
  auto c = NewCache(8, 100);
  c->Count("older");
  // compute runs without the lock, so it can clear the cache mid-count.
  EXPECT_EQ(c->CountWith("stale", [&] {
    EXPECT_TRUE(c->Clear().ok());
    return uint64_t{1};
  }),
            1u);
  ExpectStats(*c, 0, 0, 0, 0);
  EXPECT_TRUE(Peer::Texts(*c, {"older", "stale"}).empty());
}

TEST(TokenCountCacheTest, SecondOfTwoRacingMissesStoresNothing) {
  auto c = NewCache(8, 100);
  // The inner count misses and stores first; the outer finds it remembered.
  const uint64_t n = c->CountUncached("same");
  EXPECT_EQ(c->CountWith("same", [&] { return c->Count("same"); }), n);
  ExpectStats(*c, 0, 2, 1, 4);
  EXPECT_EQ(Peer::Texts(*c, {"same"}), (Texts{"same"}));
}

// An entry named by CountWithEntry answers a later count of its text
// without the text: a hit exactly while a lookup of the text would hit, and
// nothing at all once it is evicted or cleared.
TEST(TokenCountCacheTest, NamedEntryAnswersWhileItHoldsItsText) {
  auto c = NewCache(2, 100);
  auto encode = [&](std::string_view t) { return [&c, t] { return c->CountUncached(t); }; };
  TokenCacheEntry a, again, b;
  EXPECT_EQ(c->CountWithEntry("hello world", encode("hello world"), &a), 2u);
  ASSERT_NE(a.sequence, TokenCacheEntry::kNone);
  EXPECT_EQ(c->CountWithEntry("hello world", encode("hello world"), &again), 2u);  // a hit names it too
  EXPECT_EQ(again.sequence, a.sequence);
  EXPECT_EQ(c->CountStored(a), std::optional<uint64_t>(2));
  ExpectStats(*c, 2, 1, 1, 11);
  c->CountWithEntry("abc", encode("abc"), &b);
  EXPECT_TRUE(c->Holds(a));
  c->Count("x");  // evicts "hello world"
  EXPECT_FALSE(c->Holds(a));
  EXPECT_EQ(c->CountStored(a), std::nullopt);
  ExpectStats(*c, 2, 3, 2, 4);
  EXPECT_EQ(c->CountStored(b), std::optional<uint64_t>(c->CountUncached("abc")));
  // Stored again, the text is a new entry; the old name stays dead.
  TokenCacheEntry fresh;
  c->CountWithEntry("hello world", encode("hello world"), &fresh);
  EXPECT_NE(fresh.sequence, a.sequence);
  EXPECT_FALSE(c->Holds(a));
  EXPECT_TRUE(c->Holds(fresh));
  ASSERT_TRUE(c->Clear().ok());
  EXPECT_FALSE(c->Holds(fresh));
  c->Count("p");
  c->Count("q");  // same sequence numbers as before the clear, other texts
  EXPECT_FALSE(c->Holds(fresh));
  EXPECT_FALSE(c->Holds(b));
  ExpectStats(*c, 0, 2, 2, 2);
}

TEST(TokenCountCacheTest, TextsTheMemoCannotHoldNameNoEntry) {
  struct Case {
    uint64_t entries, bytes;
    std::string text;
  };
  const Case cases[] = {{0, 100, "abc"}, {8, 0, "abc"}, {8, 3, "abcd"}};
  for (const Case& k : cases) {
    auto c = NewCache(k.entries, k.bytes);
    TokenCacheEntry e{0, 0};
    EXPECT_EQ(c->CountWithEntry(k.text, [&] { return c->CountUncached(k.text); }, &e), c->CountUncached(k.text));
    EXPECT_EQ(e.sequence, TokenCacheEntry::kNone);
    EXPECT_FALSE(c->Holds(e));
    ExpectStats(*c, 0, 1, 0, 0);
  }
}

// Counting through remembered entries keeps the counters, evictions and
// counts of plain counting over a long random run.
TEST(TokenCountCacheTest, CountingThroughEntriesKeepsTheBookkeepingOfCount) {
  auto plain = NewCache(5, 40);
  auto named = NewCache(5, 40);
  std::vector<std::string> pool;
  for (int i = 0; i < 14; ++i) pool.push_back(std::string(1 + i % 9, static_cast<char>('a' + i)));
  pool.push_back(std::string(41, 'z'));  // never held
  std::vector<TokenCacheEntry> names(pool.size());
  std::mt19937 rng(5);
  for (int step = 0; step < 2000; ++step) {
    const size_t i = rng() % pool.size();
    const std::string& t = pool[i];
    const uint64_t want = plain->Count(t);
    std::optional<uint64_t> got = named->CountStored(names[i]);
    if (!got) got = named->CountWithEntry(t, [&] { return named->CountUncached(t); }, &names[i]);
    ASSERT_EQ(*got, want);
    TokenCacheStats a = plain->Stats(), b = named->Stats();
    ASSERT_EQ(a.hits, b.hits) << step;
    ASSERT_EQ(a.misses, b.misses) << step;
    ASSERT_EQ(Peer::Texts(*plain, pool), Peer::Texts(*named, pool)) << step;
    if (step % 500 == 499) {
      ASSERT_TRUE(plain->Clear().ok());
      ASSERT_TRUE(named->Clear().ok());
    }
  }
}

TEST(TokenCountCacheTest, UncachedCountTouchesNothing) {
  auto c = NewCache(8, 100);
  EXPECT_EQ(c->CountUncached("hello world"), 2u);
  ExpectStats(*c, 0, 0, 0, 0);
}

TEST(TokenCountCacheTest, EveryClearDrawsFreshHashKeys) {
  // Not observable through the cache; the key source itself must vary.
  SipKey a = RandomSipKey();
  SipKey b = RandomSipKey();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  EXPECT_NE(SipHash13(a, "text"), SipHash13(b, "text"));
}

TEST(TokenCountCacheTest, SipHashMatchesPublishedVector) {
  // SipHash-2-4, key 00..0f, message 00..0e (the paper's appendix A).
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(SipHash24(key, msg), 0xa129ca6149be45e5ULL);
}

TEST(TokenCountCacheTest, WideSipHashMatchesPublishedVector) {
  // The 128-bit form with 2 and 4 rounds, key 00..0f, empty message: the
  // first entry of the reference vectors, bytes a3 81 7f 04 ba 25 a8 e6
  // 6d f6 72 14 c7 55 02 93 (little-endian words).
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const SipDigest128 d = SipHash24x128(key, "");
  EXPECT_EQ(d.lo, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(d.hi, 0x930255c71472f66dULL);
}

TEST(TokenCountCacheTest, TwoThreadsCountingAndClearing) {
  auto c = NewCache(16, 400);
  std::vector<std::string> texts;
  std::vector<uint64_t> expected;
  for (int i = 0; i < 64; ++i) {
    texts.push_back("text number " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 5, 'x'));
    expected.push_back(c->CountUncached(texts.back()));
  }
  std::atomic<bool> wrong{false};
  std::atomic<int> clears{0};
  auto worker = [&](int seed, bool clearer) {
    uint32_t r = static_cast<uint32_t>(seed);
    for (int i = 0; i < 20000; ++i) {
      r = r * 1664525u + 1013904223u;
      size_t k = (r >> 8) % texts.size();
      if (c->Count(texts[k]) != expected[k]) wrong = true;
      if (clearer && i % 1000 == 999) {
        if (c->Clear().ok()) ++clears;
      }
      TokenCacheStats s = c->Stats();
      if (s.entries > 16 || s.text_bytes > 400) wrong = true;
    }
  };
  std::thread a(worker, 1, false);
  std::thread b(worker, 2, true);
  a.join();
  b.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(clears.load(), 20);
  EXPECT_EQ(Peer::Generation(*c), 20u);
  Texts left = Peer::Texts(*c, texts);
  EXPECT_LE(left.size(), 16u);
}

}  // namespace
}  // namespace morix
