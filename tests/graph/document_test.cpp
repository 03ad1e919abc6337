// Document rules, digests, line division and the value form.
#include "graph/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/digest.h"

namespace morix {
namespace {

// Runs documents and texts through the validation, digest, line and JSON functions and compares
// the results with values fixed or rebuilt in the tests. The document digest covers a JSON payload
// with the keys in the order id, source, text, start_line, while the text digest covers just the
// quoted, escaped text, each under its own tag. The value form sorts its keys instead, so
// start_line comes before text there. The tests share no state; each builds its documents with a
// small helper whose arguments follow the field order of the struct.
Document Doc(std::string id, std::string source, std::string text, uint64_t start_line) {
  return Document{std::move(id), std::move(source), std::move(text), start_line};
}

struct ValidationCase {
  const char* name;
  Document doc;
  bool valid;
};

TEST(ValidateDocumentTest, Rules) {
  // Both bounds count bytes and are inclusive: 128 bytes of id pass and 129 fail, 2048 bytes of
  // source pass and 2049 fail.
  const std::string id128(128, 'x');
  const std::string src2048(2048, 's');
  // Control characters are judged as decoded characters, not single bytes: C2 80 is U+0080 and is
  // refused, while the same byte 80 after C3 is part of a letter and passes. Text counts as blank
  // only if it holds nothing but white space, so one full stop after the blanks makes it valid.
  const ValidationCase cases[] = {
      {"plain", Doc("a", "s", "t", 1), true},
      {"id of 128 bytes", Doc(id128, "s", "t", 1), true},
      {"id of 129 bytes", Doc(id128 + "x", "s", "t", 1), false},
      {"empty id", Doc("", "s", "t", 1), false},
      {"id with a space", Doc("a b", "s", "t", 1), false},
      {"id with 0x7F", Doc("a\x7f", "s", "t", 1), false},
      {"source of 2048 bytes", Doc("a", src2048, "t", 1), true},
      {"source of 2049 bytes", Doc("a", src2048 + "s", "t", 1), false},
      {"empty source", Doc("a", "", "t", 1), false},
      {"source with a tab", Doc("a", "s\tx", "t", 1), false},
      {"source with U+0085", Doc("a", "s\xc2\x85", "t", 1), false},
      {"source with U+0080", Doc("a", "s\xc2\x80", "t", 1), false},
      {"source with U+009F", Doc("a", "s\xc2\x9f", "t", 1), false},
      {"source with U+00A0", Doc("a", "s\xc2\xa0x", "t", 1), true},
      {"source with A-grave (C3 80)", Doc("a", "\xc3\x80", "t", 1), true},
      {"source with DEL", Doc("a", "s\x7f", "t", 1), false},
      {"blank text", Doc("a", "s", " \t\n\r\x0b\x0c\xe3\x80\x80\xc2\x85\xe2\x80\xaf", 1), false},
      {"empty text", Doc("a", "s", "", 1), false},
      {"blank text with one visible character", Doc("a", "s", " \t\n\xe3\x80\x80.", 1), true},
      {"text of U+200B only (not White_Space)", Doc("a", "s", "\xe2\x80\x8b", 1), true},
      {"start_line 0", Doc("a", "s", "t", 0), false},
      {"start_line at its maximum", Doc("a", "s", "t", std::numeric_limits<uint64_t>::max()), true},
  };
  for (const auto& c : cases) {
    Status s = ValidateDocument(c.doc);
    EXPECT_EQ(s.ok(), c.valid) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), WorkerError::kInvalidInput) << c.name;
    }
  }
}

// Payload written out by hand:
// {"id":"doc-1","source":"src/a.md","text":"say \"hi\"\\\t\u0001 café\n","start_line":7}
// The digests were computed with Python's hashlib over tag, NUL, payload.
TEST(DigestTest, DocumentPayloadEscaping) {
  Document d = Doc("doc-1", "src/a.md", "say \"hi\"\\\t\x01 caf\xc3\xa9\n", 7);
  const std::string payload =
      "{\"id\":\"doc-1\",\"source\":\"src/a.md\",\"text\":\"say \\\"hi\\\"\\\\\\t\\u0001 caf\xc3\xa9\\n\","
      "\"start_line\":7}";
  // Guards the hand-written literal itself: 87 bytes with each escape spelled out and the accented
  // letter as two raw bytes. A slip in the C++ escaping would show here rather than as an
  // unexplained digest mismatch.
  ASSERT_EQ(payload.size(), 87u);
  auto expected = TaggedDigest("morix.document.v1", payload);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*expected, "d8132e1f1c8fd7d17c2c7d5e7dd4671de5e64010125c4324f4aa36fd292798d4");

  auto digest = DigestDocument(d);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, *expected);

  auto text_digest = DigestDocumentText(d.text);
  ASSERT_TRUE(text_digest);
  EXPECT_EQ(*text_digest, "3365c954e4a651109e06ef352f4775a7b931c9be7593b18e82646efa9f94f11c");

  // The combined call must agree with the two single ones. It yields raw digests, so they go
  // through ToHex before the comparison with the hex strings.
  auto both = DigestDocumentAndText(d);
  ASSERT_TRUE(both);
  EXPECT_EQ(ToHex(both->digest), *digest);
  EXPECT_EQ(ToHex(both->text_digest), *text_digest);
}

// Upsert digests long texts in slices; escapes that straddle a slice end
// and multi-byte characters cut by one must give the whole payload's digest.
TEST(DigestTest, LongTextsDigestAsOnePayload) {
  for (size_t n : {2047u, 2048u, 2049u, 4095u, 4096u, 4097u, 12289u}) {
    std::string text;
    // Eight pieces make nine bytes, so the text can end one byte past n: for 2048, 227 rounds give
    // 2043 bytes, four single bytes give 2047, and the two-byte letter brings it to 2049.
    for (size_t i = 0; text.size() < n; ++i) {
      static const char* const kPieces[] = {"\"", "\\", "\n", "\x01", "\xc3\xa9", "a", "\x7f", "\t"};
      text += kPieces[i % std::size(kPieces)];
    }
    Document d = Doc("long", "s", text, 2);
    std::string escaped;
    for (unsigned char c : text) {
      switch (c) {
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case 0x01: escaped += "\\u0001"; break;
        // DEL and the bytes of multi-byte characters go into the payload unescaped. One round of
        // pieces grows from 9 to 18 bytes, so slice ends fall at different places in the raw and
        // the escaped text.
        default: escaped.push_back(static_cast<char>(c));
      }
    }
    const std::string quoted = "\"" + escaped + "\"";
    auto both = DigestDocumentAndText(d);
    ASSERT_TRUE(both);
    EXPECT_EQ(ToHex(both->digest), *TaggedDigest("morix.document.v1", "{\"id\":\"long\",\"source\":\"s\",\"text\":" + quoted +
                                                                    ",\"start_line\":2}"))
        << n;
    EXPECT_EQ(ToHex(both->text_digest), *TaggedDigest("morix.document-text.v1", quoted)) << n;
  }
}

TEST(DigestTest, TextPayloadIsTheQuotedText) {
  // "ab" gives the four-byte payload "ab" with its quotation marks.
  auto d = DigestDocumentText("ab");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "9f0188b8fc4251ba5c040fcc362e8f6991e8fdea0b3e31b74e8ccf4a43c9a198");
  EXPECT_EQ(*d, *TaggedDigest("morix.document-text.v1", "\"ab\""));
}

TEST(DigestTest, StartLineChangesOnlyTheDocumentDigest) {
  // Only the start line differs between a and b, while c differs in all but the text; the text
  // digest must ignore both kinds of change.
  auto a = DigestDocumentAndText(Doc("a", "s", "same text", 1));
  auto b = DigestDocumentAndText(Doc("a", "s", "same text", 2));
  auto c = DigestDocumentAndText(Doc("other", "elsewhere", "same text", 9));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->digest, b->digest);
  EXPECT_EQ(a->text_digest, b->text_digest);
  EXPECT_EQ(a->text_digest, c->text_digest);
  EXPECT_EQ(ToHex(a->digest).size(), 64u);
  EXPECT_EQ(*TaggedDigest("morix.document.v1",
                          "{\"id\":\"a\",\"source\":\"s\",\"text\":\"same text\",\"start_line\":2}"),
            ToHex(b->digest));
}

struct LinesCase {
  const char* text;
  std::vector<std::string> raw;
  std::vector<std::string> content;
};

TEST(LineReaderTest, Division) {
  // Only a line feed ends a line. The content loses that line feed and at most one carriage return
  // before it, so "x\r\r\n" keeps one, and a carriage return without a line feed after it stays in
  // the content.
  const LinesCase cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a\n"}, {"a"}},
      {"\n", {"\n"}, {""}},
      {"a\n\nb", {"a\n", "\n", "b"}, {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a\r\n", "b\rc\n"}, {"a", "b\rc"}},
      {"\r\n\r\n", {"\r\n", "\r\n"}, {"", ""}},
      {"x\r", {"x\r"}, {"x\r"}},
      {"x\r\r\n", {"x\r\r\n"}, {"x\r"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> raw, content;
    LineReader r(c.text);
    for (Line l; r.Next(l);) {
      raw.emplace_back(l.raw);
      content.emplace_back(l.content);
    }
    EXPECT_EQ(raw, c.raw) << c.text;
    EXPECT_EQ(content, c.content) << c.text;
    EXPECT_EQ(CountLines(c.text), c.raw.size()) << c.text;
    // LineReader, CountLines and LineContents must divide a text alike; a change to one of them
    // has to be carried to the others.
    std::vector<std::string> contents;
    for (std::string_view v : LineContents(c.text)) contents.emplace_back(v);
    EXPECT_EQ(contents, c.content) << c.text;
  }
}

TEST(DocumentValueTest, SortedKeys) {
  Document d = Doc("x", "s/t", "line \"1\"\n", 4);
  EXPECT_EQ(DocumentToValue(d).ToJson(),
            "{\"id\":\"x\",\"source\":\"s/t\",\"start_line\":4,\"text\":\"line \\\"1\\\"\\n\"}");
  std::vector<Document> list = {Doc("a", "s", "t", 1), Doc("b", "s", "u", 2)};
  const std::string expected =
      "[{\"id\":\"a\",\"source\":\"s\",\"start_line\":1,\"text\":\"t\"},"
      "{\"id\":\"b\",\"source\":\"s\",\"start_line\":2,\"text\":\"u\"}]";
  // The const overload has to run first, because the next call takes the list by rvalue and its
  // contents cannot be relied on afterwards.
  EXPECT_EQ(DocumentsToValue(list).ToJson(), expected);
  EXPECT_EQ(DocumentsToValue(std::move(list)).ToJson(), expected);
  EXPECT_EQ(DocumentsToValue(std::vector<Document>{}).ToJson(), "[]");
}

}  // namespace
}  // namespace morix
