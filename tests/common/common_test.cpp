// Shared values: string escaping, sorted value trees, tagged digests and the
// value rules.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/digest.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/rules.h"
#include "common/value.h"

namespace morix {
namespace {

// Holds the shared text, JSON, digest and text-rule helpers to exact results. Escaping is checked
// against literals through Json and against PlainJson, a simple twin to which ExpectEscapedAsPlain
// holds the append, length and raw-buffer forms. The error tests rest on the ErrorConversion
// specialization, which must come before the functions that turn a WorkerError into a WideError
// result. In the decoder tests DecodeUtf8 moves the caller's pointer, so each call continues where
// the one before it stopped.
std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// A wider error kind that takes every worker kind under the same number.
enum class WideError : uint8_t { kInvalidInput, kLimitExceeded, kOwn = 42 };

}  // namespace
}  // namespace morix

// The unnamed namespace is closed first because a template can be specialized only from a
// namespace that encloses it.
template <>
struct morix::ErrorConversion<morix::WorkerError, morix::WideError> {
  // The cast keeps the number and changes only the type, so it is right only while WideError gives
  // the worker kinds the same numbers as WorkerError does.
  static constexpr WideError Convert(WorkerError e) { return static_cast<WideError>(e); }
};

namespace morix {
namespace {

Status FailWith(WorkerError e) { return e; }

// MORIX_TRY returns the failed status early, converted to WideError; a 7 in the result would mean
// the error had been swallowed.
Result<int, WideError> PassUp(WorkerError e) {
  MORIX_TRY(FailWith(e));
  return 7;
}

Result<void, WideError> PassUpVoid(bool fail) {
  if (fail) return WorkerError::kLimitExceeded;
  return {};
}

TEST(Result, NarrowerErrorsPassUpUnchanged) {
  Result<int, WideError> r = PassUp(WorkerError::kLimitExceeded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WideError::kLimitExceeded);
  Result<int, WideError> own = WideError::kOwn;
  EXPECT_EQ(own.error(), WideError::kOwn);
  EXPECT_EQ(PassUpVoid(true).error(), WideError::kLimitExceeded);
  EXPECT_TRUE(PassUpVoid(false));
  // Without a declared conversion nothing converts.
  static_assert(!ConvertibleError<WideError, WorkerError>);
  // The conversion runs one way, from worker to wide, and the build fails if a Status ever accepts
  // a WideError.
  static_assert(!std::is_constructible_v<Status, WideError>);
}

TEST(JsonString, EscapesExactlyTheControlsQuoteAndBackslash) {
  EXPECT_EQ(Json(""), "\"\"");
  EXPECT_EQ(Json("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Json("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(Json(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"");
  EXPECT_EQ(Json("\x0b\x1b"), "\"\\u000b\\u001b\"");
  // 0x7F, the solidus and UTF-8 are written unchanged.
  EXPECT_EQ(Json("\x7f/\xc3\xa9\xe2\x80\xa8"), "\"\x7f/\xc3\xa9\xe2\x80\xa8\"");
}

// The escaping a byte at a time, as the writer must produce it.
std::string PlainJson(std::string_view s) {
  std::string expect = "\"";
  // The bytes are read as unsigned: as a negative signed char, 0xC3 would pass the test for
  // controls below 0x20 and index hex out of range.
  for (unsigned char c : s) {
    static const char* hex = "0123456789abcdef";
    switch (c) {
      case '"': expect += "\\\""; break;
      case '\\': expect += "\\\\"; break;
      case '\b': expect += "\\b"; break;
      case '\t': expect += "\\t"; break;
      case '\n': expect += "\\n"; break;
      case '\f': expect += "\\f"; break;
      case '\r': expect += "\\r"; break;
      default:
        if (c < 0x20) {
          expect += "\\u00";
          expect += hex[c >> 4];
          expect += hex[c & 15];
        } else {
          expect += static_cast<char>(c);
        }
    }
  }
  expect += "\"";
  return expect;
}

// Every form of the escaping against the plain one: appended after a prefix,
// its length, and the bare bytes.
void ExpectEscapedAsPlain(const std::string& s) {
  const std::string expect = PlainJson(s);
  std::string prefix = "xy";
  AppendJsonString(prefix, s);
  ASSERT_EQ(prefix, "xy" + expect);
  // The expected size counts both quotes, so the empty text has length 2.
  ASSERT_EQ(JsonStringLength(s), expect.size());
  std::string out(6 * s.size(), '\0');
  out.resize(EscapeJsonBytes(s, out.data()));
  ASSERT_EQ("\"" + out + "\"", expect);
}

TEST(JsonString, FastPathAgreesWithAPlainEscaper) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    size_t len = rng() % (round % 10 == 0 ? 400 : 80);
    // Three bytes in four are printable (0x20 to 0x7e, quote and backslash included), which leaves
    // plain runs between escapes; the rest take any value.
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(rng() % 4 ? 0x20 + rng() % 95 : rng() % 256));
    ExpectEscapedAsPlain(s);
  }
}

// Output sized exactly: whole blocks are stored only while they fit, so an
// escape of either length in the last bytes of a text must still land right.
TEST(JsonString, EscapesNearTheEndOfExactlySizedOutput) {
  // Newline and quote become two characters, the other three become six.
  for (char stop : {'\n', '"', '\x01', '\x1f', '\x0b'}) {
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string s(n, 'a');
        s[at] = stop;
        ExpectEscapedAsPlain(s);
        // This nearly fills the worst-case buffer: 40 bytes with '\x01' as the stop need 39 * 6 +
        // 1 = 235 of 240 characters.
        s.assign(n, stop);  // escapes throughout, a plain byte at `at`
        s[at] = 'b';
        ExpectEscapedAsPlain(s);
      }
    }
  }
}

TEST(JsonWriter, CommasAndNesting) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("a").BeginArray().U64(0).U64(18446744073709551615u).Null().EndArray();
  w.Key("b").BeginObject().EndObject().Key("c").Bool(false).Key("d").BeginArray().EndArray().EndObject();
  EXPECT_EQ(out, "{\"a\":[0,18446744073709551615,null],\"b\":{},\"c\":false,\"d\":[]}");
}

// Keys compare as unsigned bytes: Z (0x5a), a (0x61), z (0x7a), then 0xc3, with "a" before "a_b"
// because a prefix sorts first. Arrays keep the order of their pushes.
TEST(Value, KeysSortedByBytesAtEveryDepth) {
  Value inner = Value::Object();
  inner.Set("z", Value::U64(1));
  inner.Set("Z", Value::U64(2));
  inner.Set("\xc3\xa9", Value::U64(3));
  inner.Set("a_b", Value::U64(4));
  inner.Set("a", Value::U64(5));
  Value v = Value::Object();
  v.Set("result", std::move(inner));
  v.Set("ok", Value::Bool(true));
  v.Set("id", Value::U64(7));
  Value arr = Value::Array();
  arr.Push(Value::String("b"));
  arr.Push(Value::String("a"));
  v.Set("list", std::move(arr));
  EXPECT_EQ(v.ToJson(), "{\"id\":7,\"list\":[\"b\",\"a\"],\"ok\":true,\"result\":{\"Z\":2,\"a\":5,\"a_b\":4,\"z\":1,\"\xc3\xa9\":3}}");
}

// The zero byte marks where the tag ends, so tag "t" with payload "p" hashes other bytes than tag
// "tp" with an empty payload.
TEST(Digest, TaggedDigestIsSha256OfTagZeroPayload) {
  // sha256("abc")
  EXPECT_EQ(*Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // sha256("t\0p")
  EXPECT_EQ(*TaggedDigest("t", "p"), *Sha256Hex(std::string("t\0p", 3)));
  EXPECT_EQ(*Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Rules, IdentifiersLabelsHexAndBlank) {
  EXPECT_TRUE(IsIdentifier(std::string(128, '!')));
  EXPECT_FALSE(IsIdentifier(std::string(129, 'a')));
  EXPECT_FALSE(IsIdentifier(""));
  EXPECT_FALSE(IsIdentifier("a b"));
  EXPECT_FALSE(IsIdentifier("a\x7f"));
  EXPECT_FALSE(IsIdentifier("caf\xc3\xa9"));

  EXPECT_TRUE(IsLabelText(std::string(2048, 'x')));
  EXPECT_FALSE(IsLabelText(std::string(2049, 'x')));
  EXPECT_FALSE(IsLabelText(""));
  EXPECT_FALSE(IsLabelText("a\tb"));
  EXPECT_FALSE(IsLabelText("a\x7f"));
  // U+0080 to U+009F are encoded as 0xc2 and then 0x80 to 0x9f. Both bytes must be looked at: the
  // lead alone would refuse U+00A0, the second alone U+00C0.
  EXPECT_FALSE(IsLabelText("a\xc2\x85"));    // U+0085
  EXPECT_FALSE(IsLabelText("\xc2\x80"));      // U+0080
  EXPECT_TRUE(IsLabelText("a\xc2\xa0z"));     // U+00A0
  EXPECT_TRUE(IsLabelText("\xc3\x80"));  // U+00C0: its second byte is 0x80
  EXPECT_TRUE(IsLabelText("src/\xe6\x97\xa5 \"x\""));

  EXPECT_TRUE(IsHex64(std::string(64, 'a')));
  EXPECT_FALSE(IsHex64(std::string(64, 'A')));
  EXPECT_FALSE(IsHex64(std::string(63, '0')));
  EXPECT_FALSE(IsHex64(std::string(63, '0') + "g"));

  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\n\v\f\r\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
                      "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_FALSE(IsBlank("\xe1\xa0\x8e"));  // U+180E is not White_Space
  EXPECT_FALSE(IsBlank("\xe2\x80\x8b"));  // U+200B neither
  // Trimming removes whole code points from both ends, here U+3000 in front and U+00A0 before the
  // tab, and leaves the inner space.
  EXPECT_EQ(TrimWhiteSpace("\xe3\x80\x80 a b\xc2\xa0\t"), "a b");
  EXPECT_EQ(TrimWhiteSpace(" \xc2\x85 "), "");
  EXPECT_EQ(TrimWhiteSpace("\xc3\xa9"), "\xc3\xa9");
}

TEST(Rules, DecodeUtf8NeverStalls) {
  const std::string bad = "\xff\xc3\xe2\x80\xf0\x9f\x98\xed\xa0\x80\xc0\xaf";
  const char* p = bad.data();
  const char* end = p + bad.size();
  size_t steps = 0;
  // The text has 12 bytes, so a decoder that moves at least one byte per call needs at most 12
  // steps. The bound of 100 turns a stall into a failure instead of an endless loop.
  while (p < end && steps < 100) {
    DecodeUtf8(p, end);
    ++steps;
  }
  EXPECT_EQ(p, end);
  const std::string good = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  p = good.data();
  end = p + good.size();
  EXPECT_EQ(DecodeUtf8(p, end), U'a');
  EXPECT_EQ(DecodeUtf8(p, end), U'\u00e9');
  EXPECT_EQ(DecodeUtf8(p, end), U'\u20ac');
  EXPECT_EQ(DecodeUtf8(p, end), U'\U0001F600');
}

TEST(Rules, IsValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"\xef\xbf\xbd", true},  // U+FFFD itself
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},               // truncated
      {"\xe2\x82", false},           // truncated
      {"\xc0\xaf", false},           // overlong '/'
      {"\xe0\x80\xaf", false},       // overlong '/'
      {"\xed\xa0\x80", false},       // surrogate U+D800
      {"\xf4\x90\x80\x80", false},   // above U+10FFFF
      {"ok\x80", false},             // stray continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Rules, Utf8EncodeDecodeRoundTrip) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no UTF-8 form, so they cannot make the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u;
    AppendUtf8(u, c);
    ASSERT_EQ(u.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    const char* p = u.data();
    ASSERT_EQ(DecodeUtf8(p, u.data() + u.size()), c);
    // The distance matters as well as the value: U+FFFD is also what malformed bytes decode to,
    // and only the full three-byte move shows that a real one was read.
    ASSERT_EQ(p, u.data() + u.size());
  }
}

}  // namespace
}  // namespace morix
