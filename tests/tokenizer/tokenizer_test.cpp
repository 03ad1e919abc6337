// The o200k_base counter against the reference package's counts, and its
// parts (rank table, byte-pair merging, splitter classes) on their own.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/rules.h"
#include "tokenizer/bpe.h"
#include "tokenizer/o200k_data_internal.h"
#include "tokenizer/o200k_embed_internal.h"
#include "tokenizer/o200k_fixtures.h"
#include "tokenizer/oracle/pretokenize_pcre2.h"

namespace morix {
namespace {

using testing::CountCase;
using testing::Escaped;
using testing::LoadCountCases;

class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = O200kTokenizer::Create();
    ASSERT_TRUE(t.ok());
    tokenizer_ = t->release();
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    tokenizer_ = nullptr;
  }
  static const O200kTokenizer& tok() { return *tokenizer_; }

  static O200kTokenizer* tokenizer_;
};
O200kTokenizer* TokenizerTest::tokenizer_ = nullptr;

uint64_t PieceCount(const RankTable& t, std::string_view s, uint64_t (*f)(const RankTable&, const uint8_t*, size_t)) {
  return f(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST_F(TokenizerTest, MatchesReferenceCounts) {
  std::vector<CountCase> cases = LoadCountCases("o200k_counts.jsonl");
  ASSERT_GT(cases.size(), 800u);
  size_t failures = 0;
  for (const auto& c : cases) {
    uint64_t got = tok().Count(c.text);
    EXPECT_EQ(got, c.count) << "text \"" << Escaped(c.text) << "\"";
    if (got != c.count && ++failures > 20) break;
  }
}

TEST_F(TokenizerTest, MatchesReferenceOnSinglePiecesOf256KiB) {
  std::vector<CountCase> cases = LoadCountCases("o200k_long_counts.jsonl");
  ASSERT_GE(cases.size(), 2u);
  for (const auto& c : cases) {
    ASSERT_GE(c.text.size(), 262128u);
    EXPECT_EQ(tok().Count(c.text), c.count) << Escaped(c.text, 24);
  }
}

TEST_F(TokenizerTest, EmptyTextCountsZero) { EXPECT_EQ(tok().Count(""), 0u); }

TEST_F(TokenizerTest, EveryTokenIsFoundAtItsRank) {
  const RankTable& t = tok().ranks();
  ASSERT_EQ(t.token_count(), 199998u);
  for (uint32_t r = 0; r < t.token_count(); ++r) {
    ASSERT_EQ(t.Find(t.TokenBytes(r)), r) << "rank " << r;
  }
  // The table's first line is "IQ== 0": "!" has rank 0.
  EXPECT_EQ(t.Find("!"), 0u);
  EXPECT_EQ(t.Find(std::string_view("")), o200k::kNoRank);
  EXPECT_EQ(t.Find(std::string(t.max_token_bytes() + 1, 'a')), o200k::kNoRank);
}

// Released pages of the blob read back as they were; a copy of the blob
// elsewhere is not touched (dropping anonymous pages would zero them).
TEST(EmbeddedBlob, ReleasedPagesReadBackAndCopiesAreLeftAlone) {
  const std::span<const uint8_t> blob = o200k::EmbeddedBlob();
  const std::vector<uint8_t> copy(blob.begin(), blob.end());
  o200k::ReleaseEmbeddedPages(blob.data(), blob.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), copy.begin(), copy.end()));
  std::vector<uint8_t> heap(copy.begin(), copy.begin() + (64 << 10));
  o200k::ReleaseEmbeddedPages(heap.data(), heap.size());
  EXPECT_TRUE(std::equal(heap.begin(), heap.end(), copy.begin()));
  // A range that starts inside the blob and runs past it is refused whole.
  o200k::ReleaseEmbeddedPages(blob.data() + blob.size() - 100, 1 << 20);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), copy.begin(), copy.end()));
  auto table = RankTable::FromBlob(blob);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->Find("!"), 0u);
}

// The hashed lookup against a plain map of every token, on the tokens and
// on strings next to them (one byte changed, one more, one fewer) and random
// ones: enough probes that some start in the table's last slots, where a
// search wraps to its start.
TEST_F(TokenizerTest, FindAgreesWithAMapOfEveryToken) {
  const RankTable& t = tok().ranks();
  std::unordered_map<std::string_view, uint32_t> all;
  for (uint32_t r = 0; r < t.token_count(); ++r) all.emplace(t.TokenBytes(r), r);
  auto expect_same = [&](const std::string& s) {
    const auto it = all.find(s);
    ASSERT_EQ(t.Find(s), it == all.end() ? o200k::kNoRank : it->second) << Escaped(s);
  };
  std::mt19937 rng(13);
  for (uint32_t r = 0; r < t.token_count(); ++r) {
    std::string s(t.TokenBytes(r));
    expect_same(s + static_cast<char>(rng()));
    if (s.size() > 1) expect_same(s.substr(0, s.size() - 1));
    s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255);
    expect_same(s);
  }
  for (int i = 0; i < 400000; ++i) {
    std::string s(3 + rng() % 14, ' ');
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() : "etaoin \xe4\xb8"[rng() % 9]);
    expect_same(s);
  }
}

// The table the tree merge's early grouping trusts, against every token's
// pairs read afresh.
TEST_F(TokenizerTest, InnerPairRankIsTheLowestTokenHoldingThePair) {
  const RankTable& t = tok().ranks();
  std::vector<uint32_t> lowest(65536, o200k::kNoRank);
  for (uint32_t r = 0; r < t.token_count(); ++r) {
    const std::string_view b = t.TokenBytes(r);
    for (size_t i = 0; i + 1 < b.size(); ++i) {
      uint32_t& l = lowest[(uint32_t{static_cast<uint8_t>(b[i])} << 8) | static_cast<uint8_t>(b[i + 1])];
      l = std::min(l, r);
    }
  }
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      ASSERT_EQ(t.InnerPairRank(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), lowest[(a << 8) | b])
          << a << " " << b;
    }
  }
}

// The tree and rank-order merges start from whole 2- and 3-byte characters
// where that is safe. "ッフザど" is a piece where merging every character first gives 3
// tokens instead of 4; the random pieces mix common and rare characters
// (rare ones rank high, so their edges often forbid the grouping), letters
// of two-byte scripts, ASCII, and stray continuation and lead bytes.
TEST_F(TokenizerTest, MergesGroupCharactersOnlyWhereTheCountStays) {
  const RankTable& t = tok().ranks();
  const std::string fixture = "\xe3\x83\x83\xe3\x83\x95\xe3\x82\xb6\xe3\x81\xa9";
  EXPECT_EQ(PieceCount(t, fixture, bpe_internal::CountReference), 4u);
  EXPECT_EQ(PieceCount(t, fixture, bpe_internal::CountByTree), 4u);
  EXPECT_EQ(PieceCount(t, fixture, bpe_internal::CountByRankOrder), 4u);
  EXPECT_EQ(tok().Count(fixture), 4u);
  std::mt19937 rng(21);
  const std::pair<char32_t, uint32_t> ranges[] = {{0x3041, 0x5E},  {0x30A1, 0x5A}, {0x4E00, 0x5200}, {0xAC00, 0x2BA4},
                                                  {0x0410, 0x40},  {0x03B1, 0x19}, {0x00C0, 0x40},   {0x0600, 0x100},
                                                  {0xFF01, 0x5E}, {0x3000, 0x40}, {0x1F600, 0x50}};
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    const size_t chars = 2 + rng() % (i % 20 == 0 ? 80 : 12);
    for (size_t c = 0; c < chars; ++c) {
      const int k = static_cast<int>(rng() % 16);
      if (k < 11) {
        AppendUtf8(s, ranges[k].first + rng() % ranges[k].second);
      } else if (k < 14) {
        s += static_cast<char>("ae ._1"[rng() % 6]);
      } else {
        s += static_cast<char>(0x80 + rng() % 0x80);
      }
    }
    const uint64_t tree = PieceCount(t, s, bpe_internal::CountByTree);
    ASSERT_EQ(tree, PieceCount(t, s, bpe_internal::CountReference)) << Escaped(s);
    ASSERT_EQ(tree, PieceCount(t, s, bpe_internal::CountByQueue)) << Escaped(s);
    ASSERT_EQ(tree, PieceCount(t, s, bpe_internal::CountByRankOrder)) << Escaped(s);
  }
}

// The per-thread memos of tiny, short and long pieces, against merging
// every piece afresh: far more distinct pieces than any memo holds, each
// coming back now and then, all of one memo sharing their first bytes and
// many their length, so that both ways of a set are often taken by pieces
// that differ only in their last characters.
TEST_F(TokenizerTest, PieceMemosGiveTheCountsOfMergingAfresh) {
  std::mt19937 rng(5);
  auto wide = [&] { return static_cast<char32_t>(0x4E00 + rng() % 0x5200); };
  std::vector<std::string> pool;
  for (int i = 0; i < 40000; ++i) {
    // Short: three common characters and one or two of any (12 or 15
    // bytes). Long: six fixed characters and up to 40 more (18 to 138
    // bytes).
    std::string s = i % 2 ? "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" : "\xe6\x88\x91\xe4\xbb\xac\xe7\x9a\x84\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";
    const size_t more = i % 2 ? 1 + rng() % 2 : rng() % 41;
    for (size_t c = 0; c < more; ++c) AppendUtf8(s, wide());
    pool.push_back(s);
  }
  // Tiny: "qx" and one to five lowercase letters (3 to 7 bytes).
  for (int i = 0; i < 60000; ++i) {
    std::string s = "qx";
    for (size_t c = 0, more = 1 + rng() % 5; c < more; ++c) s += static_cast<char>('a' + rng() % 26);
    pool.push_back(s);
  }
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += pool[rng() % pool.size()];
    text += '\n';  // a piece of its own
  }
  uint64_t want = 0;
  for (std::string_view piece : tok().splitter().Split(text)) want += tok().CountPiece(piece);
  EXPECT_EQ(tok().Count(text), want);
  EXPECT_EQ(tok().Count(text), want);  // the memos now full of this text
}

TEST_F(TokenizerTest, TokensCountOneAndTheirExtensionsMerge) {
  const RankTable& t = tok().ranks();
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint32_t r = rng() % t.token_count();
    std::string_view bytes = t.TokenBytes(r);
    EXPECT_EQ(tok().CountPiece(bytes), 1u) << "rank " << r;
  }
}

// Both merge strategies, on pieces where the order of equal-ranked merges
// changes the count, on repeated units and on random bytes.
TEST_F(TokenizerTest, QueueMergeAgreesWithScanMerge) {
  const RankTable& t = tok().ranks();
  std::vector<std::string> pieces = {"caaae", "cbbbc", " PPPPa", "fhhhhh", ".___a", "!===-", "abcdefgh",
                                     "internationalization", "Supercalifragilisticexpialidocious"};
  for (const char* unit : {"_", "ab", "aab", "\xe4\xb8\xad", "=-", " ", "1", "xyz"}) {
    for (size_t n : {3, 17, 32, 33, 64, 65, 300, 2049}) {
      std::string s;
      while (s.size() < n) s += unit;
      pieces.push_back(s);
    }
  }
  std::mt19937 rng(11);
  const std::string alphabet = "aaaabbbeeeoot_ =-.\xe4\xb8\xad";
  for (int i = 0; i < 300; ++i) {
    std::string s(1 + rng() % 200, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    pieces.push_back(s);
  }
  for (const auto& s : pieces) {
    uint64_t scan = PieceCount(t, s, bpe_internal::CountByScan);
    // The plain merge looks every pair up by its bytes: it holds the merge
    // cache the strategies share. Quadratic, so only on the shorter pieces.
    if (s.size() <= 600) {
      EXPECT_EQ(PieceCount(t, s, bpe_internal::CountReference), scan) << Escaped(s);
    }
    EXPECT_EQ(PieceCount(t, s, bpe_internal::CountByQueue), scan) << Escaped(s);
    EXPECT_EQ(PieceCount(t, s, bpe_internal::CountByRankOrder), scan) << Escaped(s);
    EXPECT_EQ(PieceCount(t, s, bpe_internal::CountByTree), scan) << Escaped(s);
    EXPECT_EQ(tok().CountPiece(s), scan) << Escaped(s);
  }
}

// Past the scan's reach, the rank-order merge against the queue.
TEST_F(TokenizerTest, RankOrderMergeAgreesWithQueueMergeOnLongPieces) {
  const RankTable& t = tok().ranks();
  std::mt19937 rng(5);
  const std::vector<std::string> alphabets = {"_", "ab", "aaaabbbeeeoot", "\xe4\xb8\xad\xe6\x96\x87", "=-*", " \t",
                                              "etaoinshrdlu", "0123456789"};
  for (const auto& a : alphabets) {
    // 40000 bytes take the arrays a long piece gets on its own.
    for (size_t n : {4097u, 20000u, 40000u}) {
      std::string s(n, ' ');
      for (char& c : s) c = a[rng() % a.size()];
      EXPECT_EQ(PieceCount(t, s, bpe_internal::CountByRankOrder), PieceCount(t, s, bpe_internal::CountByQueue))
          << Escaped(s);
    }
  }
  std::string mixed;
  while (mixed.size() < 30000) mixed += t.TokenBytes(rng() % t.token_count());
  EXPECT_EQ(PieceCount(t, mixed, bpe_internal::CountByRankOrder), PieceCount(t, mixed, bpe_internal::CountByQueue));
}

// The tree merge over its whole range, up to the longest piece it takes,
// against the queue; random runs of a small alphabet force many equal
// ranks, runs of random tokens and of CJK characters mix ranks the way text does.
TEST_F(TokenizerTest, TreeMergeAgreesWithQueueMergeUpToItsLimit) {
  const RankTable& t = tok().ranks();
  std::mt19937 rng(9);
  const std::vector<std::string> alphabets = {"_", "ab", "aaaabbbeeeoot", "\xe4\xb8\xad\xe6\x96\x87", " \t",
                                              "etaoinshrdlu"};
  std::vector<std::string> pieces;
  for (const auto& a : alphabets) {
    for (size_t n : {size_t{9}, size_t{33}, size_t{100}, size_t{257}, bpe_internal::kTreeLimit}) {
      std::string s(n, ' ');
      for (char& c : s) c = a[rng() % a.size()];
      pieces.push_back(s);
    }
  }
  for (size_t n : {size_t{40}, size_t{300}, bpe_internal::kTreeLimit}) {
    std::string tokens;
    while (tokens.size() + t.max_token_bytes() < n) tokens += t.TokenBytes(rng() % t.token_count());
    pieces.push_back(tokens);
    std::string cjk;
    while (cjk.size() + 3 <= n) AppendUtf8(cjk, static_cast<char32_t>(0x4E00 + rng() % 0x5200));
    pieces.push_back(cjk);
  }
  for (const auto& s : pieces) {
    ASSERT_LE(s.size(), bpe_internal::kTreeLimit);
    const uint64_t tree = PieceCount(t, s, bpe_internal::CountByTree);
    EXPECT_EQ(tree, PieceCount(t, s, bpe_internal::CountByQueue)) << Escaped(s);
    if (s.size() <= 600) {
      EXPECT_EQ(tree, PieceCount(t, s, bpe_internal::CountReference)) << Escaped(s);
    }
  }
}

TEST_F(TokenizerTest, LeftmostOfEqualRanksMergesFirst) {
  // The reference counts "caaae" as 3 tokens and " PPPPa" as 2; merging the
  // right-hand one of two equal pairs first would give 2 and 3.
  const RankTable& t = tok().ranks();
  for (auto* f : {bpe_internal::CountReference, bpe_internal::CountByScan, bpe_internal::CountByQueue,
                 bpe_internal::CountByRankOrder, bpe_internal::CountByTree}) {
    EXPECT_EQ(PieceCount(t, "caaae", f), 3u);
    EXPECT_EQ(PieceCount(t, " PPPPa", f), 2u);
  }
}

TEST_F(TokenizerTest, MebibyteRunsStayCheap) {
  // Single pieces of 1 MiB. Each 64-byte block of underscores is one token:
  // the longest underscore token is 64 bytes, and 262,144 of them count
  // 4,096 in the reference.
  EXPECT_EQ(tok().Count(std::string(1 << 20, '_')), (1u << 20) / 64);
  // Digits split into pieces of three, each a token.
  ASSERT_NE(tok().ranks().Find("111"), o200k::kNoRank);
  EXPECT_EQ(tok().Count(std::string(1 << 20, '1')), ((1u << 20) + 2) / 3);
  std::string cjk;
  while (cjk.size() < (1u << 20)) cjk += "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97";  // 中文字
  EXPECT_EQ(tok().Count(cjk), cjk.size() / 9);
  for (std::string s : {std::string(1 << 20, 'a'), std::string(1 << 20, ' '), std::string(1 << 20, '\n')}) {
    uint64_t n = tok().Count(s);
    EXPECT_GE(n, s.size() / tok().ranks().max_token_bytes());
    EXPECT_LT(n, s.size() / 4);
  }
}

TEST_F(TokenizerTest, InvalidUtf8IsCountedWithoutFailing) {
  const std::vector<std::string> texts = {"\xff", "a\xff", "\xc3", "abc\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                          "\xc0\xaf", "x\x80y", "hello \xfe\xfe world", "\xe4\xb8\xad\xe4"};
  for (const auto& s : texts) {
    uint64_t n = tok().Count(s);
    EXPECT_GE(n, 1u) << Escaped(s);
    EXPECT_LE(n, s.size()) << Escaped(s);
    EXPECT_EQ(tok().Count(s), n) << Escaped(s);
  }
  // A stray byte does not change how the valid text around it counts.
  EXPECT_EQ(tok().Count("hello\xff world"), tok().Count("hello") + 1 + tok().Count(" world"));
}

// The embedded classes agree with PCRE2's own Unicode tables wherever PCRE2
// knows the character; they add only characters PCRE2 calls unassigned.
TEST_F(TokenizerTest, ClassTableAgreesWithPcre2WhereAssigned) {
  auto compile = [](const char* p) {
    int err = 0;
    PCRE2_SIZE at = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED,
                         &err, &at, nullptr);
  };
  struct Probe {
    const char* pattern;
    uint8_t bit;
  };
  const Probe probes[] = {{"[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]", o200k::kUpperSide},
                          {"[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]", o200k::kLowerSide},
                          {"\\p{L}", o200k::kLetter},
                          {"\\p{N}", o200k::kNumber}};
  pcre2_code* cn = compile("\\p{Cn}");
  pcre2_code* codes[4];
  for (int i = 0; i < 4; ++i) codes[i] = compile(probes[i].pattern);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  const RankTable& t = tok().ranks();
  size_t mismatches = 0;
  size_t added = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u;
    AppendUtf8(u, c);
    auto matches = [&](pcre2_code* code) {
      return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(u.data()), u.size(), 0, 0, md, nullptr) > 0;
    };
    const uint8_t cls = t.ClassOf(c);
    EXPECT_EQ((cls & o200k::kWhiteSpace) != 0, IsWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
    if (matches(cn)) {
      if (cls != 0) ++added;
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      if (matches(codes[i]) != ((cls & probes[i].bit) != 0)) {
        if (++mismatches < 10) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << " " << probes[i].pattern;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Unicode 15.0 to 16.0 added thousands of letters and numbers (CJK
  // extensions H and I alone are 4,776).
  EXPECT_GT(added, 4776u);
  pcre2_match_data_free(md);
  for (auto* code : codes) pcre2_code_free(code);
  pcre2_code_free(cn);
}

TEST_F(TokenizerTest, SplitterSpellsWhiteSpaceWithoutU180E) {
  auto s = Pcre2Splitter::Create(tok().ranks(), Pcre2Splitter::Classes::kPublished);
  ASSERT_TRUE(s.ok());
  // U+180E is not White_Space, so it joins the punctuation around it; with
  // PCRE2's \s the text would split into "!", "\u180E", "!".
  std::vector<std::string_view> got = (*s)->Split("!\xe1\xa0\x8e!");
  std::vector<std::string_view> want = {"!\xe1\xa0\x8e!"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace morix
