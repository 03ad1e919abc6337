// LineCounter: per-line sums must equal counting the whole text, the cache
// must see exactly what Count would do, and lines seen before are not
// encoded again.
#include "tokenizer/line_counts.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "prompt/prompt.h"
#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"

namespace morix {
namespace {

using testing::Hex;
using testing::MakeCache;

// Forwards to a real cache and records how often the text is encoded.
class RecordingCache : public TokenCountCache {
 public:
  explicit RecordingCache(std::unique_ptr<TokenCountCache> inner) : inner_(std::move(inner)) {}

  uint64_t Count(std::string_view text) override { return inner_->Count(text); }
  uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) override {
    ++count_with_calls;
    return inner_->CountWith(text, compute);
  }
  uint64_t CountUncached(std::string_view text) const override {
    ++encodes;
    encoded_bytes += text.size();
    return inner_->CountUncached(text);
  }
  TokenCacheStats Stats() const override { return inner_->Stats(); }
  uint64_t max_entries() const override { return inner_->max_entries(); }
  uint64_t max_text_bytes() const override { return inner_->max_text_bytes(); }
  Status Clear() override {
    if (refuse_clear) return WorkerError::kLimitExceeded;
    return inner_->Clear();
  }

  bool refuse_clear = false;  // as the cache does at its largest generation
  uint64_t count_with_calls = 0;
  mutable uint64_t encodes = 0;
  mutable uint64_t encoded_bytes = 0;

 private:
  std::unique_ptr<TokenCountCache> inner_;
};

// Pieces that stress the pre-splitting pattern: letters of every case class,
// marks, digits in runs, contractions, punctuation runs, ASCII and Unicode
// white space, raw CR and LF, quotes, backslashes, control bytes, emoji.
const std::vector<std::string> kFragments = {
    "a", "Hello", " world", "WORLD", "MiXeD", "x1", "123", "4567890", " ", "  ", "   ", "\t", "\r", "\r\n", "\n",
    "\n\n", "\\", "\\\\", "\"", "\"\"", "'s", "'LL", "'ve", "/", "//", "!", "?!", ".", "...", ",", "{", "}", "{}",
    "[", "]", "\xc3\xa9", "\xc3\x89", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x99\x82",
    "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xc2\x85", "e\xcc\x81",
    "\xc7\x85", "\xca\xb0", "\xd9\xa1\xd9\xa2\xd9\xa3", "\x01", "\x1f", "\x7f", "-", "_", "#$%", "<tag>", "&amp;",
    "\xe2\x80\x8b", "\xef\xbb\xbf",
};

std::string RandomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> shape(0, 9);
  switch (shape(rng)) {
    case 0: return "";
    case 1: return std::string(1 + rng() % 5, ' ');
    case 2: return " \t\r\n \xe3\x80\x80";  // white space only
    default: break;
  }
  std::string s;
  size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) s += kFragments[rng() % kFragments.size()];
  switch (rng() % 4) {
    case 0: s += "   "; break;
    case 1: s += "?!."; break;
    default: break;
  }
  return s;
}

Citation RandomCitation(std::mt19937& rng, bool valid) {
  static const std::vector<std::string> kNodes = {"a", "doc-1", "x\"y", "back\\slash", "n_2", "Z"};
  static const std::vector<std::string> kSources = {"src/a.md", "b c.txt", "\xc3\xa9t\xc3\xa9.md", "q\"uote", "1"};
  Citation c{kNodes[rng() % kNodes.size()], kSources[rng() % kSources.size()], Hex("0a9f"[rng() % 4]),
             1 + rng() % 50, 0};
  c.end_line = c.start_line + rng() % 9;
  if (!valid && rng() % 5 == 0) c.start_line = 0;
  return c;
}

std::vector<EvidenceBlock> RandomBlocks(std::mt19937& rng, size_t max_blocks, bool valid) {
  std::vector<EvidenceBlock> blocks;
  std::set<std::string> seen;
  size_t n = rng() % (max_blocks + 1);
  for (size_t i = 0; i < n; ++i) {
    EvidenceBlock b{RandomText(rng), {}};
    size_t cites = (valid ? 1 : 0) + rng() % 4;
    for (size_t j = 0; j < cites; ++j) b.citations.push_back(RandomCitation(rng, valid));
    if (valid) {
      if (b.text.empty()) b.text = "t";
      auto built = NewEvidenceBlock(b.text, b.citations);
      if (!built.ok()) continue;
      b = *built;
      std::string line;
      AppendEvidenceLine(line, b);
      if (!seen.insert(line).second) continue;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

TEST(LineCounter, RenderedEvidenceSumsEqualTheWholeCount) {
  RecordingCache cache(MakeCache(0, 0));  // memo off: every call computes
  LineCounter lines(cache);
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string text = RenderEvidenceText(RandomBlocks(rng, round % 50 == 0 ? 300 : 24, false));
    SCOPED_TRACE(text);
    uint64_t before = cache.count_with_calls;
    ASSERT_EQ(lines.CountJoinedLines(text), cache.CountUncached(text));
    EXPECT_EQ(cache.count_with_calls, before + 1);
  }
}

TEST(LineCounter, PromptTextSumsEqualTheWholeCount) {
  auto cache = MakeCache(0, 0);
  LineCounter lines(*cache);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    ContextSnapshot s = testing::Seal(RandomBlocks(rng, 20, true), *cache, 1000000);
    auto p = RenderPrompt(s, 1000000, lines);
    ASSERT_TRUE(p.ok());
    SCOPED_TRACE(p->rendered);
    ASSERT_EQ(p->rendered_tokens, cache->CountUncached(p->rendered));
  }
}

// Any text whose line feeds sit between `}` and `{` may be summed, whatever
// the lines hold otherwise (raw CR, Unicode spaces, digits, contractions).
TEST(LineCounter, AnyBraceJoinedLinesSumExactly) {
  auto cache = MakeCache(0, 0);
  LineCounter lines(*cache);
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    size_t n = 1 + rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      std::string inner = RandomText(rng);
      for (char& ch : inner) {
        if (ch == '\n') ch = ' ';
      }
      if (i > 0) text += '\n';
      text += "{" + inner + "}";
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(lines.CountJoinedLines(text), cache->CountUncached(text));
  }
}

// Rendered lines full of escapes sum exactly whatever surrounds each
// backslash: every ASCII class before it, letters, digits, marks, spaces and
// escapes after it, runs of backslashes.
TEST(LineCounter, EscapeHeavyLinesSumExactly) {
  const std::vector<std::string> edges = {
      "a", "Z", "7", "123", "4567", ";", ")", "}", "\"", "\\\"", "\\\\", "\\", "/", "'", "'s", "'LL", " ", "  ",
      "\t", "\\t", "\\u001f", "e\xcc\x81", "!\xcc\x81", "\xe6\x97\xa5", "\xf0\x9f\x99\x82", "\xc2\xa0", "n", "nn",
      "N", "_", "-", "[", "]", "#$%", "x1", "?!", "\r", "\\n", "\\r\\n", "word", "Word", "WORD"};
  auto cache = MakeCache(0, 0);
  LineCounter lines(*cache);
  std::mt19937 rng(41);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t objects = 1 + rng() % 3;
    for (size_t o = 0; o < objects; ++o) {
      if (o) text += '\n';
      text += "{\"text\":\"";
      const size_t parts = rng() % 10;
      for (size_t i = 0; i < parts; ++i) {
        text += rng() % 3 == 0 ? "\\n" : edges[rng() % edges.size()];
      }
      text += "\"}";
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(lines.CountJoinedLines(text), cache->CountUncached(text));
  }
}

// A line seen alone and then followed by a line feed is counted from its
// memo entry and its last piece: the sum must still be the whole count, for
// every kind of byte before that piece and any punctuation run in it.
TEST(LineCounter, LinesSeenAloneThenFedSumExactly) {
  const std::vector<std::string> ends = {"}", "\"}", ".\"}", " .\"}", "  .\"}", "]}", "\\\"}", "/}", "'\"}",
                                         "'s\"}", "x}", "7}", "123\"}", "\xc2\xa0\"}", "\xe3\x80\x82\"}",
                                         "\xc2\xa0 .}", "\t}", "\x7f}", "\x01}", "\xcc\x81}", " }", "e\xcc\x81}"};
  auto cache = MakeCache(64, 1 << 20);
  auto plain = MakeCache(0, 0);
  LineCounter lines(*cache);
  std::mt19937 rng(57);
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> l;
    const size_t n = 2 + rng() % 3;
    for (size_t i = 0; i < n; ++i) {
      std::string inner = RandomText(rng);
      for (char& ch : inner) {
        if (ch == '\n') ch = ' ';
      }
      l.push_back("{" + inner + ends[rng() % ends.size()]);
      if (rng() % 3 == 0) l.back().insert(l.back().size() - 1, "\"");
    }
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(l[i]);
      ASSERT_EQ(lines.CountJoinedLines(l[i]), plain->CountUncached(l[i]));  // seen alone first
      if (i) text += '\n';
      text += l[i];
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(lines.CountJoinedLines(text), plain->CountUncached(text));
  }
}

TEST(LineCounter, OtherShapesAreCountedWhole) {
  const std::vector<std::string> texts = {
      "a\nb",          "}\n",           "\n{",         "}\n\n{",      "}\n \n{",     "x}\n y",      "  \n  ",
      "{\"a\":1}\n",   "\n",            "\n\n\n",      "}\r\n{",      "a}\n{b\nc",   "'s\n'll",     "1\n2\n3",
      "{}\n{}\n{}\n",  "\xc2\x85\n\xc2\x85",
  };
  RecordingCache cache(MakeCache(0, 0));
  LineCounter lines(cache);
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    uint64_t encodes = cache.encodes;
    EXPECT_EQ(lines.CountJoinedLines(t), cache.CountUncached(t));
    EXPECT_EQ(cache.encodes, encodes + 2);  // once inside, once above
  }
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string t = RandomText(rng) + "\n" + RandomText(rng);
    SCOPED_TRACE(t);
    EXPECT_EQ(lines.CountJoinedLines(t), cache.CountUncached(t));
  }
}

// The cache's own bookkeeping must be exactly that of Count on the same
// texts, evictions included.
TEST(LineCounter, CacheBookkeepingMatchesCount) {
  auto plain = MakeCache(3, 400);
  auto joined = MakeCache(3, 400);
  LineCounter lines(*joined);
  std::mt19937 rng(11);
  std::vector<std::string> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(RenderEvidenceText(RandomBlocks(rng, 4, false)));
  pool.push_back(std::string(401, 'x'));  // too long to be remembered
  for (int step = 0; step < 300; ++step) {
    const std::string& t = pool[rng() % pool.size()];
    ASSERT_EQ(lines.CountJoinedLines(t), plain->Count(t));
    TokenCacheStats a = plain->Stats(), b = joined->Stats();
    ASSERT_EQ(a.hits, b.hits);
    ASSERT_EQ(a.misses, b.misses);
    ASSERT_EQ(a.entries, b.entries);
    ASSERT_EQ(a.text_bytes, b.text_bytes);
  }
}

// Counting under a key must do to the cache exactly what counting the text
// does, evictions, texts too long to be held and clears included, and render
// the text only for a key new since the last clear. Keys come and go as
// nodes are replaced: a replaced node's line is counted under a fresh key.
TEST(LineCounter, KeyedCountsMatchCountingTheText) {
  for (const size_t max_keyed : {size_t{4}, LineCounter::kDefaultMaxKeyed}) {
    auto plain = MakeCache(3, 400);
    auto keyed = MakeCache(3, 400);
    LineCounter lines(*keyed, LineCounter::kDefaultMemoBytes, max_keyed);
    std::mt19937 rng(23);
    std::set<std::string> distinct;
    while (distinct.size() < 12) distinct.insert(RenderEvidenceText(RandomBlocks(rng, 4, false)));
    distinct.insert(std::string(401, 'x'));  // too long to be held
    const std::vector<std::string> pool(distinct.begin(), distinct.end());
    // Slot i's text is pool[text_of[i]] under key key_of[i].
    std::vector<size_t> text_of(8), key_of(8);
    uint64_t next_key = 1000;
    for (size_t i = 0; i < text_of.size(); ++i) {
      text_of[i] = rng() % pool.size();
      key_of[i] = next_key++;
    }
    std::set<uint64_t> counted;  // keys counted since the last clear
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE(step);
      const size_t i = rng() % text_of.size();
      if (rng() % 10 == 0) {  // the node is replaced, perhaps by one of equal text
        if (rng() % 2) text_of[i] = rng() % pool.size();
        key_of[i] = next_key++;
      }
      const std::string& t = pool[text_of[i]];
      const uint64_t want = plain->Count(t);
      if (rng() % 5 == 0) {  // a text counted without a key between keyed ones
        ASSERT_EQ(lines.CountJoinedLines(t), want);
      } else {
        int renders = 0;
        const uint64_t got = lines.CountKeyedJoinedLines(key_of[i], [&](std::string& out) {
          ++renders;
          EXPECT_TRUE(out.empty());
          out += t;
        });
        ASSERT_EQ(got, want);
        const bool fresh = counted.insert(key_of[i]).second;
        if (max_keyed == LineCounter::kDefaultMaxKeyed) {
          ASSERT_EQ(renders, fresh ? 1 : 0);
        }
      }
      TokenCacheStats a = plain->Stats(), b = keyed->Stats();
      ASSERT_EQ(a.hits, b.hits);
      ASSERT_EQ(a.misses, b.misses);
      ASSERT_EQ(a.entries, b.entries);
      ASSERT_EQ(a.text_bytes, b.text_bytes);
      ASSERT_LE(lines.keyed_entries(), max_keyed);
      if (step % 500 == 499) {
        ASSERT_TRUE(plain->Clear().ok());
        ASSERT_TRUE(lines.Clear().ok());
        EXPECT_EQ(lines.keyed_entries(), 0u);
        counted.clear();
      }
    }
  }
}

// A clear of the cache alone (not through the line counter) draws a fresh
// key: the fingerprints kept before it name nothing, and the texts are
// rendered again rather than looked up under a stale fingerprint.
TEST(LineCounter, KeyedFingerprintsDoNotOutliveACacheClear) {
  auto plain = MakeCache(2, 1 << 20);
  auto keyed = MakeCache(2, 1 << 20);
  LineCounter lines(*keyed);
  auto text = [](uint64_t k) { return R"({"sources":[],"text":"line number )" + std::to_string(k) + "\"}"; };
  for (int pass = 0; pass < 3; ++pass) {
    for (uint64_t k = 0; k < 5; ++k) {
      int renders = 0;
      ASSERT_EQ(lines.CountKeyedJoinedLines(k, [&](std::string& out) {
        ++renders;
        out += text(k);
      }), plain->Count(text(k)));
      EXPECT_EQ(renders, pass == 1 ? 0 : 1) << pass << " " << k;  // pass 1 is found by fingerprint
      ASSERT_EQ(keyed->Stats().hits, plain->Stats().hits);
      ASSERT_EQ(keyed->Stats().misses, plain->Stats().misses);
      ASSERT_EQ(keyed->Stats().entries, plain->Stats().entries);
    }
    if (pass == 1) {
      ASSERT_TRUE(keyed->Clear().ok());
      ASSERT_TRUE(plain->Clear().ok());
    }
  }
}

TEST(LineCounter, KeyedEntriesStayBounded) {
  auto cache = MakeCache(2, 1 << 20);
  LineCounter lines(*cache, LineCounter::kDefaultMemoBytes, 64);
  for (uint64_t k = 0; k < 1000; ++k) {
    const std::string t = "{\"n\":" + std::to_string(k) + "}";
    ASSERT_EQ(lines.CountKeyedJoinedLines(k, [&](std::string& out) { out += t; }), cache->CountUncached(t));
    ASSERT_LE(lines.keyed_entries(), 64u);
  }
  // The latest key is still answered from the cache without rendering.
  bool rendered = false;
  lines.CountKeyedJoinedLines(999, [&](std::string& out) {
    rendered = true;
    out += "{\"n\":999}";
  });
  EXPECT_FALSE(rendered);
}

// A key the cache lost is rendered again for the cache to take its text,
// but its count is known: nothing is encoded, even with the memo emptied.
TEST(LineCounter, KeyedCountsAreNotEncodedTwice) {
  RecordingCache cache(MakeCache(2, 1 << 20));
  LineCounter lines(cache);
  auto text = [](uint64_t k) { return R"({"sources":[],"text":"line number )" + std::to_string(k) + "\"}"; };
  std::vector<uint64_t> want;
  for (uint64_t k = 0; k < 6; ++k) {
    want.push_back(lines.CountKeyedJoinedLines(k, [&](std::string& out) { out += text(k); }));
    ASSERT_EQ(want.back(), cache.CountUncached(text(k)));
  }
  lines.ClearLineMemo();
  const uint64_t encodes = cache.encodes;
  const uint64_t misses = cache.Stats().misses;
  for (uint64_t k = 0; k < 4; ++k) {
    int renders = 0;
    EXPECT_EQ(lines.CountKeyedJoinedLines(k, [&](std::string& out) {
      ++renders;
      out += text(k);
    }), want[k]);
    EXPECT_EQ(renders, 1) << k;  // this cache names no entries to count from
  }
  EXPECT_EQ(cache.encodes, encodes);
  EXPECT_EQ(cache.Stats().misses, misses + 4);
}

TEST(LineCounter, EncodesOnlyLinesItHasNotSeen) {
  // The per-line memo keeps within the cache's bounds, so the cache's memo
  // is on here; every text below but the repeat of the first is new to it.
  RecordingCache cache(MakeCache(16, 1 << 20));
  LineCounter lines(cache);
  const std::string l1 = R"({"sources":[],"text":"first line"})";
  const std::string l2 = R"({"sources":[],"text":"second line"})";
  const std::string l3 = R"({"sources":[],"text":"third line"})";
  const std::string l4 = R"({"sources":[],"text":"fourth line"})";

  lines.CountJoinedLines(l1 + "\n" + l2 + "\n" + l3);
  EXPECT_EQ(cache.encodes, 3u);
  lines.CountJoinedLines(l1 + "\n" + l2 + "\n" + l4);
  EXPECT_EQ(cache.encodes, 4u);  // only the new last line
  // A line seen last is a different segment when a line feed follows it:
  // of l3 only its last piece is encoded again, alone and with the feed; l1
  // was seen only with a feed after it.
  const uint64_t bytes = cache.encoded_bytes;
  lines.CountJoinedLines(l3 + "\n" + l1);
  EXPECT_EQ(cache.encodes, 7u);
  EXPECT_EQ(cache.encoded_bytes, bytes + 2 + 3 + l1.size());  // `"}`, `"}` LF, l1
  lines.CountJoinedLines(l1 + "\n" + l2 + "\n" + l3);
  EXPECT_EQ(cache.encodes, 7u);
  EXPECT_EQ(cache.count_with_calls, 4u);
  // New to the cache, but every segment was seen: nothing is encoded.
  lines.CountJoinedLines(l2 + "\n" + l3 + "\n" + l1);
  EXPECT_EQ(cache.encodes, 7u);
  EXPECT_EQ(cache.count_with_calls, 5u);

  lines.ClearLineMemo();
  EXPECT_EQ(lines.line_memo_entries(), 0u);
  lines.CountJoinedLines(l1);
  EXPECT_EQ(cache.encodes, 8u);
}

TEST(LineCounter, CacheHitSkipsTheLinesEntirely) {
  RecordingCache cache(MakeCache(16, 1 << 20));
  LineCounter lines(cache);
  std::string text = R"({"a":"x"})" "\n" R"({"b":"y"})";
  uint64_t n = lines.CountJoinedLines(text);
  uint64_t encodes = cache.encodes;
  EXPECT_EQ(lines.CountJoinedLines(text), n);
  EXPECT_EQ(cache.encodes, encodes);
  EXPECT_EQ(cache.Stats().hits, 1u);
  EXPECT_EQ(cache.Stats().misses, 1u);
}

TEST(LineCounter, MemoStaysWithinItsBound) {
  // Cache bounds far above the memo's own, so that its own bound is the one
  // that holds.
  auto cache = MakeCache(1 << 20, 1 << 30);
  LineCounter lines(*cache, 2000);
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::string text = RenderEvidenceText(RandomBlocks(rng, 10, false));
    ASSERT_EQ(lines.CountJoinedLines(text), cache->CountUncached(text));
    ASSERT_LE(lines.line_memo_bytes(), 2000u);
  }
  EXPECT_GT(lines.line_memo_entries(), 0u);
  // A line larger than the whole bound is counted but not kept.
  std::string big = "{\"text\":\"" + std::string(3000, 'w') + "\"}";
  LineCounter small(*cache, 2000);
  EXPECT_EQ(small.CountJoinedLines(big), cache->CountUncached(big));
  EXPECT_EQ(small.line_memo_entries(), 0u);
}

// The per-line memo obeys the cache's bounds: nothing is kept when either is
// 0, never more bytes than the text-byte bound, and the counts are the same
// whatever is kept.
TEST(LineCounter, MemoKeepsWithinTheCacheBounds) {
  struct Case {
    uint64_t entries, text_bytes;
    bool keeps;
  };
  const Case cases[] = {{0, 0, false},      {0, 1 << 20, false}, {2048, 0, false},    {1, 1 << 20, true},
                        {1 << 20, 700, true}, {5, 900, true},      {2048, 8 << 20, true}, {2048, 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " entries, " << c.text_bytes << " bytes");
    auto cache = MakeCache(c.entries, c.text_bytes);
    LineCounter lines(*cache);
    std::mt19937 rng(17);
    for (int round = 0; round < 150; ++round) {
      std::string text = RenderEvidenceText(RandomBlocks(rng, 12, false));
      ASSERT_EQ(lines.CountJoinedLines(text), cache->CountUncached(text));
      ASSERT_LE(lines.line_memo_bytes(), c.text_bytes);
    }
    EXPECT_EQ(lines.line_memo_entries() > 0, c.keeps);
  }
}

TEST(LineCounter, ClearEmptiesTheCacheAndTheLineMemo) {
  RecordingCache cache(MakeCache(16, 1 << 20));
  LineCounter lines(cache);
  const std::string text = R"({"sources":[],"text":"one"})" "\n" R"({"sources":[],"text":"two"})";
  const uint64_t n = lines.CountJoinedLines(text);
  ASSERT_EQ(lines.line_memo_entries(), 2u);
  ASSERT_EQ(cache.Stats().entries, 1u);

  // A refused clear leaves both memos as they were.
  cache.refuse_clear = true;
  EXPECT_EQ(lines.Clear().error(), WorkerError::kLimitExceeded);
  EXPECT_EQ(lines.line_memo_entries(), 2u);
  EXPECT_EQ(cache.Stats().entries, 1u);

  cache.refuse_clear = false;
  ASSERT_TRUE(lines.Clear().ok());
  EXPECT_EQ(lines.line_memo_entries(), 0u);
  EXPECT_EQ(lines.line_memo_bytes(), 0u);
  TokenCacheStats stats = cache.Stats();
  EXPECT_EQ(stats.entries + stats.text_bytes + stats.hits + stats.misses, 0u);
  // Both lines are encoded again, and count the same.
  const uint64_t encodes = cache.encodes;
  EXPECT_EQ(lines.CountJoinedLines(text), n);
  EXPECT_EQ(cache.encodes, encodes + 2);
}

}  // namespace
}  // namespace morix
