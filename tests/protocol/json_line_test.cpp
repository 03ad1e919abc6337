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

// A line of `bytes` bytes: one string in an array.
std::string LineOf(size_t bytes) { return "[\"" + std::string(bytes - 4, 'x') + "\"]"; }

TEST(JsonLine, ParserBuffersShrinkOnlyAfterARunOfSmallLines) {
  JsonLine parser;
  PaddedBuffer buf;
  auto parse = [&](const std::string& text) {
    buf.assign(text);
    return parser.Parse(buf).has_value();
  };
  ASSERT_TRUE(parse(LineOf(2 << 20)));
  const size_t grown = parser.capacity();
  ASSERT_GE(grown, size_t{2} << 20);
  // Large lines between short runs keep the buffers: nothing is given back
  // only to be faulted in again by the next large line.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i + 1 < ShrinkWatch::kRun; ++i) ASSERT_TRUE(parse("[1]"));
    ASSERT_TRUE(parse(LineOf(grown / 4 + 64)));
    ASSERT_EQ(parser.capacity(), grown);
  }
  for (size_t i = 0; i < ShrinkWatch::kRun; ++i) ASSERT_TRUE(parse(LineOf(1000 + i)));
  EXPECT_LT(parser.capacity(), grown / 8);
  // The smaller parser keeps the dialect: still 127 levels, still strict.
  EXPECT_TRUE(parse(Nested(127, "")));
  EXPECT_FALSE(parse(Nested(128, "1")));
  EXPECT_FALSE(parse("[1,-0]"));
  // And grows again for the next large line.
  auto root = (buf.assign(LineOf(3 << 20)), parser.Parse(buf));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->at(0).get_string().value_unsafe().size(), (size_t{3} << 20) - 4);
}

TEST(JsonLine, PaddedBufferShrinksOnlyAfterARunOfSmallLines) {
  PaddedBuffer buf;
  buf.assign(std::string(1 << 20, 'a'));
  const size_t grown = buf.capacity();
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i + 1 < ShrinkWatch::kRun; ++i) buf.assign("small");
    buf.assign(std::string(grown / 4 + 1, 'b'));
    ASSERT_EQ(buf.capacity(), grown);
  }
  for (size_t i = 0; i <= ShrinkWatch::kRun; ++i) {
    const std::string text = "line " + std::to_string(i);
    buf.assign(text);
    ASSERT_EQ(buf.view(), text);
  }
  EXPECT_LT(buf.capacity(), grown / 8);
  const std::string big(3 << 20, 'c');
  buf.assign(big);
  EXPECT_EQ(buf.view(), big);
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
