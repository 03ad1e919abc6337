// The strict JSON dialect of request lines.
#include <gtest/gtest.h>

#include <string>

#include "protocol/json_line.h"

namespace morix::protocol {
namespace {

bool Parses(const std::string& text) {
  static JsonLine parser;
  PaddedBuffer buf;
  buf.assign(text);
  return parser.Parse(buf).has_value();
}

std::string Nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonLine, StrictDialect) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t{}\r\n", true},
      {"[1,2]", true},
      {"\"\\u006f\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\/\"", true},
      {"\"\x7f\"", true},
      {"", false},
      {"  \n", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} {}", false},
      {"{} x", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"'a'", false},
      {"NaN", false},
      {"+1", false},
      {"01", false},
      {".5", false},
      {"1.", false},
      {"-1", true},  // valid JSON; every reader of numbers is unsigned and refuses it
      {"-0", false},
      {"[-0]", false},
      {"1e400", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\x\"", false},
      {"\"a\tb\"", false},
      {"\"\x01\"", false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\v{}", false},
      {"{}\f", false},
      {std::string("{}\0", 3), false},
      {"/*c*/{}", false},
      {"nul", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Parses(c.text), c.ok) << c.text;
}

TEST(JsonLine, MinusInsideStringsIsText) {
  EXPECT_TRUE(Parses("[\"-1\",\"a\\\"-0\"]"));
  EXPECT_TRUE(Parses("{\"k-\":\"\\\\\"}"));
}

TEST(JsonLine, NestingStopsAt127Levels) {
  EXPECT_TRUE(PrescanJson(Nested(127, "")));
  EXPECT_FALSE(PrescanJson(Nested(128, "")));
  EXPECT_FALSE(PrescanJson(Nested(127, "{}")));
  EXPECT_TRUE(Parses(Nested(127, "")));
  EXPECT_TRUE(Parses(Nested(126, "{\"a\":1}")));
  EXPECT_FALSE(Parses(Nested(128, "1")));
  EXPECT_FALSE(Parses(Nested(129, "")));
  EXPECT_FALSE(Parses(Nested(100000, "")));
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parses("[\"" + std::string(500, '[') + "\"]"));
  EXPECT_TRUE(PrescanJson("[\"" + std::string(500, '[') + "\"]"));
}

TEST(JsonLine, MinusZeroOutsideStringsOnly) {
  EXPECT_FALSE(Parses("[1,-0]"));
  EXPECT_FALSE(Parses("{\"a\":\"2023-01-05\",\"b\":-0}"));
  EXPECT_TRUE(Parses("{\"a\":\"2023-01-05\",\"b\":0}"));
  EXPECT_TRUE(Parses("[\"-0\",0]"));
}

TEST(JsonLine, PaddedBufferKeepsContentsAcrossGrowth) {
  PaddedBuffer buf;
  std::string expect;
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i) + ",";
    buf.append(piece.data(), piece.size());
    expect += piece;
  }
  EXPECT_EQ(buf.view(), expect);
}

TEST(JsonLine, PrescanStopsAtTheEndOfAnEscape) {
  // A backslash as the last byte, and one just before it, must not read past the end.
  EXPECT_TRUE(PrescanJson("\"\\"));
  EXPECT_TRUE(PrescanJson("\"ab\\"));
  EXPECT_TRUE(PrescanJson("[\"\\\""));
  EXPECT_FALSE(Parses("\"\\"));
  EXPECT_FALSE(Parses("\"\\\""));
}

}  // namespace
}  // namespace morix::protocol
