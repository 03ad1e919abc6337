// Term extraction: the two passes, Unicode classes and lowercasing, query
// terms, and the ASCII path against the all-ICU path.
#include "graph/terms.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "graph/terms_scan.h"

namespace morix {
namespace {

TermCounts Reference(std::string_view text) {
  TermCounts counts;
  terms_internal::CountingSink<TermCounts> sink{counts, {}};
  terms_internal::ScanTerms<true>(text, sink);
  return counts;
}

struct TermsCase {
  const char* text;
  TermCounts expected;
};

TEST(TokenizeTermsTest, Passes) {
  const TermsCase cases[] = {
      {"", {}},
      {" ,;-- \n\t()", {}},
      {"a b c", {}},
      {"fooBar", {{"foobar", 1}, {"foo", 1}, {"bar", 1}}},
      {"foo_bar", {{"foo_bar", 1}, {"foo", 1}, {"bar", 1}}},
      {"XMLParser", {{"xmlparser", 1}}},
      {"readXMLFile", {{"readxmlfile", 1}, {"read", 1}, {"xmlfile", 1}}},
      {"utf8Decode", {{"utf8decode", 1}}},
      {"md5", {{"md5", 1}}},
      {"a-B", {}},
      {"__", {{"__", 1}}},
      {"x_", {{"x_", 1}}},
      {"__init__", {{"__init__", 1}, {"init", 1}}},
      {"fooBar foobar", {{"foobar", 2}, {"foo", 1}, {"bar", 1}}},
      {"foo foo", {{"foo", 2}}},
      {"aB", {{"ab", 1}}},                    // pass 1 only: both parts are one byte
      {"a_b", {{"a_b", 1}}},                  // likewise
      {"a_B", {{"a_b", 1}}},                  // no case change across '_', but '_' counts
      {"HTTPServer2Go", {{"httpserver2go", 1}}},  // capitals after a digit: no step
      {"getHTTP_url", {{"gethttp_url", 1}, {"get", 1}, {"http", 1}, {"url", 1}}},
      {"one\ntwo\r\nthree", {{"one", 1}, {"two", 1}, {"three", 1}}},
      {"x1 22 3", {{"x1", 1}, {"22", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizeTerms(c.text), c.expected) << c.text;
    EXPECT_EQ(Reference(c.text), c.expected) << c.text;
  }
}

// Characters on which category-based ICU calls (u_isalpha, u_islower,
// u_isupper, u_isalnum) or locale-dependent lowercasing give other answers.
TEST(TokenizeTermsTest, UnicodeClassesAndLowercase) {
  const TermsCase cases[] = {
      // U+00E9 alone is two bytes long, so it is a term; ASCII "e" is not.
      {"\xc3\xa9", {{"\xc3\xa9", 1}}},
      {"e", {}},
      // KELVIN SIGN (3 bytes) lowercases to ASCII k: a one-byte term.
      {"\xe2\x84\xaa", {{"k", 1}}},
      // U+0130 lowercases fully to i + U+0307.
      {"\xc4\xb0", {{"i\xcc\x87", 1}}},
      {"\xc4\xb0STANBUL", {{"i\xcc\x87stanbul", 1}}},
      // Greek capitals: final sigma at the end of the piece ...
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", {{"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", 1}}},
      // ... judged within the piece only: the apostrophe ends it, so the
      // following capital beta does not make the sigma medial.
      {"\xce\x91\xce\xa3'\xce\x92", {{"\xce\xb1\xcf\x82", 1}, {"\xce\xb2", 1}}},
      {"\xce\xa3\xce\x91\xce\xa3", {{"\xcf\x83\xce\xb1\xcf\x82", 1}}},
      // U+2161 ROMAN NUMERAL TWO: Nl and Uppercase (Other_Uppercase), so
      // "a" + U+2161 has a case change.
      {"a\xe2\x85\xa1", {{"a\xe2\x85\xb1", 1}, {"\xe2\x85\xb1", 1}}},
      // U+00AA is Lowercase (Other_Lowercase) and has no lowercase mapping.
      {"\xc2\xaa" "B", {{"\xc2\xaa" "b", 1}, {"\xc2\xaa", 1}}},
      // U+00B2 SUPERSCRIPT TWO is No: alphanumeric.
      {"x\xc2\xb2", {{"x\xc2\xb2", 1}}},
      // U+0085 and U+00A0 separate pieces.
      {"foo\xc2\x85" "bar\xc2\xa0" "baz", {{"foo", 1}, {"bar", 1}, {"baz", 1}}},
      // A combining acute (Mn, not Alphabetic) splits a decomposed letter.
      {"cafe\xcc\x81", {{"cafe", 1}}},
      // A Devanagari vowel sign is Other_Alphabetic: it stays in the piece.
      {"\xe0\xa4\x95\xe0\xa4\xbf", {{"\xe0\xa4\x95\xe0\xa4\xbf", 1}}},
      // Ideographs are Alphabetic and caseless.
      {"\xe4\xb8\xad\xe6\x96\x87 \xe4\xb8\xad\xe6\x96\x87", {{"\xe4\xb8\xad\xe6\x96\x87", 2}}},
      // snake case with non-ASCII parts.
      {"\xc3\x89t\xc3\xa9_\xc3\x89TAT",
       {{"\xc3\xa9t\xc3\xa9_\xc3\xa9tat", 1}, {"\xc3\xa9t\xc3\xa9", 1}, {"\xc3\xa9tat", 1}}},
      // Invalid UTF-8 bytes separate pieces and never land in a term.
      {"ab\xff" "cd\xc3", {{"ab", 1}, {"cd", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizeTerms(c.text), c.expected) << c.text;
    EXPECT_EQ(Reference(c.text), c.expected) << c.text;
  }
}

TEST(CharacterClassTest, DerivedProperties) {
  EXPECT_TRUE(IsAlphanumeric(U'\u2161'));
  EXPECT_TRUE(IsUppercase(U'\u2161'));
  EXPECT_TRUE(IsLowercase(U'\u00AA'));
  EXPECT_TRUE(IsAlphanumeric(U'\u00B2'));
  EXPECT_FALSE(IsLowercase(U'\u00B2'));
  EXPECT_FALSE(IsAlphanumeric(U'\u0085'));
  EXPECT_FALSE(IsAlphanumeric(U'_'));
  EXPECT_TRUE(IsWordCharacter(U'_'));
  EXPECT_FALSE(IsLowercase(U'1'));
  EXPECT_FALSE(IsUppercase(U'\u01C5'));  // titlecase is neither
  EXPECT_FALSE(IsLowercase(U'\u01C5'));
}

TEST(LowercasePieceTest, FullMappingAsAWhole) {
  EXPECT_EQ(LowercasePiece("TITLE"), "title");
  EXPECT_EQ(LowercasePiece("\xe2\x84\xaa"), "k");
  EXPECT_EQ(LowercasePiece("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(LowercasePiece("\xce\x91\xce\xa3"), "\xce\xb1\xcf\x82");
  EXPECT_EQ(LowercasePiece(""), "");
}

struct QueryCase {
  const char* query;
  TextSet expected;
};

TEST(ExtractQueryTermsTest, StopWordsAndOrder) {
  const QueryCase cases[] = {
      {"How does the API work with the SDK?", {"api", "sdk", "work"}},
      {"the a b with", {}},
      {"THE Api", {"api"}},
      // Two-letter words are never stop words.
      {"to of in is it", {"in", "is", "it", "of", "to"}},
      {"please SHOULD Which about", {}},
      {"parseConfig ParseConfig", {"config", "parse", "parseconfig"}},
      {"thé", {"thé"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractQueryTerms(c.query), c.expected) << c.query;
  EXPECT_TRUE(IsStopWord("please"));
  EXPECT_FALSE(IsStopWord("Please"));
  EXPECT_FALSE(IsStopWord("thes"));
}

// Random texts over an alphabet that mixes ASCII classes with the
// characters where Unicode properties matter; the ASCII path must agree
// with the path that sends every character through ICU.
TEST(TokenizeTermsTest, AsciiPathMatchesIcuPath) {
  const std::vector<std::string> alphabet = {
      "a", "b", "z", "A", "B", "Z", "0", "7", "_", " ", "-", ".", "\n", "\r", "\t", "'", "\x7f",
      "\xc3\xa9", "\xc3\x89", "\xce\xa3", "\xce\x91", "\xe2\x84\xaa", "\xc4\xb0", "\xe2\x85\xa1",
      "\xc2\xaa", "\xc2\xb2", "\xc2\x85", "\xcc\x81", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xe0\xa4\xbf",
      "\xc7\x85", "\xff"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = rng() % 40;
    // Half the rounds are pure ASCII, where the fast path does all the work.
    const size_t limit = round % 2 == 0 ? 17 : alphabet.size();
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % limit];
    ASSERT_EQ(TokenizeTerms(text), Reference(text)) << text;
  }
}

// Every call of the scan, in order, with its form.
struct RecordingSink {
  std::vector<std::string> calls;
  void Piece(std::string_view p, uint8_t form) { calls.push_back("P" + std::to_string(form) + std::string(p)); }
  void Word(std::string_view w, uint8_t form) { calls.push_back("W" + std::to_string(form) + std::string(w)); }
  void LineEnd() { calls.push_back("L"); }
};

// The scan by 64-byte masks against the scan one character at a time, on
// texts long enough to cross mask blocks, with runs near and beyond 63
// bytes and the odd non-ASCII character that hands a stretch over to the
// character scan: the same calls in the same order, and the same terms as
// the all-ICU path.
TEST(TokenizeTermsTest, BlockScanMatchesCharacterScan) {
  const std::vector<std::string> alphabet = {
      "a", "q", "z", "A", "Q", "Z", "0", "9", "_", " ", " ", "\n", "\n", "\r", "-", "`", "@", "[", "{", "/",
      "\x7f", "\x01", "fooBar", "x_y", "HTTPServer", "readXMLFile", "abcdefghijklmnopqrstuvwxyz0123456789",
      "\xc3\xa9", "\xce\xa3", "\xe2\x84\xaa", "\xe4\xb8\xad", "\xff"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t len = rng() % 400;
    // Most rounds are ASCII only; the rest draw non-ASCII rarely.
    const size_t ascii = alphabet.size() - 5;
    const bool mixed = round % 4 == 3;
    while (text.size() < len) {
      size_t k = rng() % ascii;
      if (mixed && rng() % 16 == 0) k = ascii + rng() % 5;
      text += alphabet[k];
    }
    RecordingSink by_block, by_char;
    terms_internal::ScanTerms<false>(text, by_block);
    terms_internal::ScanTermsByChar<false>(text, by_char);
    ASSERT_EQ(by_block.calls, by_char.calls) << text;
    ASSERT_EQ(TokenizeTerms(text), Reference(text)) << text;
  }
}

}  // namespace
}  // namespace morix
