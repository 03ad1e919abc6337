// The hand-written splitter: hand-derived splits of the pattern's tricky
// cases, and piece-for-piece agreement with the pattern run by PCRE2 on the
// fixtures and on random texts.
#include "tokenizer/pretokenize.h"

#include <gtest/gtest.h>

#include "common/rules.h"

#include <random>
#include <sstream>
#include <string>

#include "tokenizer/o200k_embed_internal.h"
#include "tokenizer/o200k_fixtures.h"
#include "tokenizer/oracle/pretokenize_pcre2.h"

namespace morix {
namespace {

using testing::Escaped;
using Pieces = std::vector<std::string_view>;

class PieceSplitterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = RankTable::FromBlob(o200k::EmbeddedBlob());
    ASSERT_TRUE(t.ok());
    table_ = new RankTable(*t);
    fast_ = new PieceSplitter(*table_);
    auto p = Pcre2Splitter::Create(*table_, Pcre2Splitter::Classes::kEmbedded);
    ASSERT_TRUE(p.ok());
    pcre2_ = p->release();
  }
  static void TearDownTestSuite() {
    delete pcre2_;
    delete fast_;
    delete table_;
  }

  static void ExpectSameSplit(std::string_view text) {
    Pieces want = pcre2_->Split(text);
    Pieces got = fast_->Split(text);
    if (got == want) return;
    std::ostringstream w;
    std::ostringstream g;
    for (auto p : want) w << '[' << Escaped(p) << ']';
    for (auto p : got) g << '[' << Escaped(p) << ']';
    ADD_FAILURE() << "text \"" << Escaped(text) << "\"\n pcre2: " << w.str() << "\n  fast: " << g.str();
  }

  static RankTable* table_;
  static PieceSplitter* fast_;
  static Pcre2Splitter* pcre2_;
};
RankTable* PieceSplitterTest::table_ = nullptr;
PieceSplitter* PieceSplitterTest::fast_ = nullptr;
Pcre2Splitter* PieceSplitterTest::pcre2_ = nullptr;

// Worked out from the pattern by hand; both splitters must give these.
TEST_F(PieceSplitterTest, HandDerivedSplits) {
  const struct {
    const char* text;
    Pieces pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"  hello", {" ", " hello"}},
      {"\thello", {"\thello"}},
      {"\nhello", {"\n", "hello"}},
      {"don't", {"don't"}},
      {"DON'T", {"DON'T"}},
      {"we'LL go", {"we'LL", " go"}},
      {"x's's", {"x's", "'s"}},
      {"x'sa", {"x's", "a"}},
      {"it\xc5\xbf", {"it\xc5\xbf"}},                     // ſ is lowercase: one word
      {"it'\xc5\xbf!", {"it'\xc5\xbf", "!"}},            // 'ſ folds to 's
      {"HELLOworld", {"HELLOworld"}},
      {"helloWORLD", {"hello", "WORLD"}},
      {"ABC", {"ABC"}},
      {"\xca\xb0" "A", {"\xca\xb0", "A"}},                // ʰ (Lm) then A: the Lm ends the first piece
      {"A\xe4\xb8\xad" "B", {"A\xe4\xb8\xad", "B"}},      // A中B
      {"\xcc\x81" "A ", {"\xcc\x81", "A", " "}},          // a lone mark, then A
      {"\xcc\x81" "AB's", {"\xcc\x81", "AB's"}},
      {"a\xcc\x81" "B", {"a\xcc\x81", "B"}},
      {"123456", {"123", "456"}},
      {"1234a", {"123", "4", "a"}},
      {"a  \n  b", {"a", "  \n", " ", " b"}},
      {"x   ", {"x", "   "}},
      {"x \n\n y", {"x", " \n\n", " y"}},
      {"}\n/", {"}\n/"}},
      {" !!!\n\n", {" !!!\n\n"}},
      {"  !!", {" ", " !!"}},
      {"\t!", {"\t", "!"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"\xe2\x80\x83" "x", {"\xe2\x80\x83" "x"}},         // em space leads a word
      {"!\xe1\xa0\x8e!", {"!\xe1\xa0\x8e!"}},            // U+180E is not White_Space
      {"<|endoftext|>", {"<|", "endoftext", "|>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_->Split(c.text), c.pieces) << Escaped(c.text);
    EXPECT_EQ(pcre2_->Split(c.text), c.pieces) << Escaped(c.text);
  }
}

// U+31350 became a letter (Lo) in Unicode 15.0. The reference's tables
// know it; PCRE2 10.42's Unicode 14 tables call it unassigned, which puts it
// with the punctuation and moves the apostrophe away from the "s".
TEST_F(PieceSplitterTest, CharactersNewerThanPcre2sTablesFollowTheReference) {
  const std::string text = "x\xf0\xb1\x8d\x90's";
  EXPECT_EQ(fast_->Split(text), (Pieces{text}));
  EXPECT_EQ(pcre2_->Split(text), (Pieces{text}));
  auto published = Pcre2Splitter::Create(*table_, Pcre2Splitter::Classes::kPublished);
  ASSERT_TRUE(published.ok());
  EXPECT_EQ((*published)->Split(text), (Pieces{"x", "\xf0\xb1\x8d\x90'", "s"}));
}

TEST_F(PieceSplitterTest, AgreesWithPcre2OnFixtures) {
  for (const char* file : {"o200k_counts.jsonl", "o200k_long_counts.jsonl"}) {
    auto cases = testing::LoadCountCases(file);
    ASSERT_FALSE(cases.empty()) << file;
    for (const auto& c : cases) ExpectSameSplit(c.text);
  }
}

// Short texts over one character of each class the pattern tells apart:
// every neighbour pair and the backtracking paths of the letter branches.
TEST_F(PieceSplitterTest, AgreesWithPcre2OnRandomShortTexts) {
  const std::vector<std::string> palette = {
      "a", "z", "s", "t", "l", "e", "A", "S", "L", "E", "\xc7\x85", "\xca\xb0", "\xe4\xb8\xad", "\xcc\x81",
      "\xe0\xa4\x83", "\xe2\x83\x9d", "\xc5\xbf", "\xc3\x9f", "0", "9", "\xd9\xa3", "\xe2\x85\xab", "\xc2\xb2",
      " ", " ", "\t", "\n", "\r", "\x0b", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8",
      "\xe1\xa0\x8e", "\xe2\x80\x8b", "'", "'", "/", ".", "!", "_", "\"", "\xef\xbf\xbd", "\xf0\x9f\x99\x82",
      "\xf0\xb1\x8d\x90", "\xf0\x90\xb5\x90", "\xf0\x90\xb5\xb0", "\xf0\x96\xb5\x80", "\xf0\x96\xb5\xb0",
      "\xf0\x9e\x9b\x80", "\x00", "\x7f"};
  std::mt19937 rng(20240601);
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 10);
    for (int j = 0; j < n; ++j) s += palette[rng() % palette.size()];
    ExpectSameSplit(s);
    if (HasFailure()) break;
  }
}

// Letter runs long enough for the block scan, of every length around its
// block width, ended by the bytes on either side of each letter range, by
// other ASCII, by contractions, by non-ASCII letters and marks, and by the
// end of the text.
TEST_F(PieceSplitterTest, AgreesWithPcre2OnLongAsciiRuns) {
  const std::vector<std::string> stops = {"@", "[", "`", "{", " ", "\n", "0", "'s", "'LL", "'x", ".", "\x7f",
                                          "\xc3\xa9", "\xc3\x89", "\xe4\xb8\xad", "\xcc\x81"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int runs = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < runs; ++r) {
      if (rng() % 3 == 0) s += ' ';
      const int upper = static_cast<int>(rng() % 3 == 0 ? rng() % 20 : 0);
      const int lower = static_cast<int>(rng() % 40);
      for (int k = 0; k < upper; ++k) s += static_cast<char>('A' + rng() % 26);
      for (int k = 0; k < lower; ++k) s += static_cast<char>('a' + rng() % 26);
      if (r + 1 < runs || rng() % 2) s += stops[rng() % stops.size()];  // else the text ends in a run
    }
    ExpectSameSplit(s);
    if (HasFailure()) break;
  }
}

// Random code points from the whole range (surrogates excluded), with a
// bias towards ASCII so that pieces also form.
TEST_F(PieceSplitterTest, AgreesWithPcre2OnRandomCodePoints) {
  std::mt19937 rng(7);
  auto append = [](std::string& out, char32_t c) { AppendUtf8(out, c); };
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int j = 0; j < n; ++j) {
      char32_t c;
      switch (rng() % 4) {
        case 0:
          c = rng() % 0x80;
          break;
        case 1:
          c = rng() % 0x3000;
          break;
        default:
          c = rng() % 0x110000;
          break;
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
      append(s, c);
    }
    ExpectSameSplit(s);
    if (HasFailure()) break;
  }
}

// Runs of three-byte letters (decoded in place) broken by ill-formed
// sequences, each byte of which must split like one character of no class:
// like '!', which PCRE2 can split in their place.
TEST_F(PieceSplitterTest, IllFormedBytesInsideCjkRunsSplitLikePunctuation) {
  struct Fragment {
    const char* bytes;
    bool ill_formed;
  };
  // No fragment starts with a continuation byte, so a truncated sequence
  // stays ill-formed whatever follows it.
  const Fragment fragments[] = {
      {"\xe4\xb8\xad", false}, {"\xe6\x96\x87", false}, {"\xea\xb0\x80", false}, {"\xe3\x81\x82", false},
      {"\xe3\x80\x82", false}, {"\xcc\x81", false},      {"a", false},               {"Z", false},
      {" ", false},             {"\xed\xa0\x80", true},  {"\xe0\x80\x80", true},  {"\xe4\xb8", true},
      {"\xef\xbf", true},       {"\xc0\xaf", true},       {"\xff", true}};
  std::mt19937 rng(13);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    std::string stand_in;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) {
      const Fragment& f = fragments[rng() % 4 == 0 ? rng() % std::size(fragments) : rng() % 4];
      const std::string bytes = f.bytes;
      text += bytes;
      stand_in += f.ill_formed ? std::string(bytes.size(), '!') : bytes;
    }
    std::vector<size_t> got;
    std::vector<size_t> want;
    for (auto p : fast_->Split(text)) got.push_back(p.size());
    for (auto p : pcre2_->Split(stand_in)) want.push_back(p.size());
    ASSERT_EQ(got, want) << "text \"" << Escaped(text) << "\"";
  }
}

TEST_F(PieceSplitterTest, InvalidBytesSplitAsCharactersOfNoClass) {
  // A stray byte behaves like U+FFFD: punctuation-like, one byte wide.
  EXPECT_EQ(fast_->Split("a\xff" "b"), (Pieces{"a", "\xff" "b"}));
  EXPECT_EQ(fast_->Split(" \xff\xfe!"), (Pieces{" \xff\xfe!"}));
  EXPECT_EQ(fast_->Split("\xe4\xb8"), (Pieces{"\xe4\xb8"}));
  EXPECT_EQ(fast_->Split("\xed\xa0\x80" "a"), (Pieces{"\xed\xa0\x80", "a"}));
  // Tiling never stalls, whatever the bytes.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string s(1 + rng() % 30, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    size_t total = 0;
    for (auto p : fast_->Split(s)) {
      ASSERT_FALSE(p.empty());
      total += p.size();
    }
    EXPECT_EQ(total, s.size());
  }
}

}  // namespace
}  // namespace morix
