// Document rules, digests, line division and value form.
#include "graph/document.h"

#include <cstring>

#include "common/digest.h"
#include "common/json_writer.h"
#include "common/rules.h"

namespace morix {

Status ValidateDocument(const Document& doc) {
  if (!IsIdentifier(doc.id)) return WorkerError::kInvalidInput;
  if (!IsLabelText(doc.source)) return WorkerError::kInvalidInput;
  if (IsBlank(doc.text)) return WorkerError::kInvalidInput;
  if (doc.start_line == 0) return WorkerError::kInvalidInput;
  return Ok();
}

namespace {

// Feeds tag, NUL and the payload pieces to one hash.
Result<std::string> DigestParts(std::string_view tag, std::initializer_list<std::string_view> parts) {
  Sha256 h;
  h.Update(tag);
  h.Update(std::string_view("\0", 1));
  for (std::string_view p : parts) h.Update(p);
  auto bytes = h.Final();
  if (!bytes) return bytes.error();
  return ToHex(*bytes);
}

// Everything of the document payload before the text and after it.
void DocumentPayloadEnds(const Document& doc, std::string& head, std::string& tail) {
  head.reserve(32 + doc.id.size() + doc.source.size());
  head.append("{\"id\":");
  AppendJsonString(head, doc.id);
  head.append(",\"source\":");
  AppendJsonString(head, doc.source);
  head.append(",\"text\":");
  tail.append(",\"start_line\":");
  AppendU64(tail, doc.start_line);
  tail.push_back('}');
}

}  // namespace

Result<std::string> DigestDocument(const Document& doc) {
  std::string head, text, tail;
  DocumentPayloadEnds(doc, head, tail);
  text.reserve(doc.text.size() + 2);
  AppendJsonString(text, doc.text);
  return DigestParts(kDocumentDigestTag, {head, text, tail});
}

Result<std::string> DigestDocumentText(std::string_view text) {
  std::string json;
  json.reserve(text.size() + 2);
  AppendJsonString(json, text);
  return DigestParts(kDocumentTextDigestTag, {json});
}

Result<DocumentDigests> DigestDocumentAndText(const Document& doc) {
  std::string head, tail;
  DocumentPayloadEnds(doc, head, tail);
  Sha256 digest, text_digest;
  digest.Update(kDocumentDigestTag);
  digest.Update(std::string_view("\0", 1));
  digest.Update(head);
  text_digest.Update(kDocumentTextDigestTag);
  text_digest.Update(std::string_view("\0", 1));
  // Both payloads hold the text's JSON string: escape it a slice at a time
  // into one small buffer that feeds both hashes, rather than into a copy
  // of the whole text. Escaping is byte by byte, so slices may cut
  // anywhere; one pass writes each slice, with no length pass before it.
  constexpr size_t kSlice = 2048;
  char buf[6 * kSlice];
  const std::string_view text = doc.text;
  digest.Update("\"");
  text_digest.Update("\"");
  for (size_t at = 0; at < text.size(); at += kSlice) {
    const std::string_view body(buf, EscapeJsonBytes(text.substr(at, kSlice), buf));
    digest.Update(body);
    text_digest.Update(body);
  }
  digest.Update("\"");
  text_digest.Update("\"");
  digest.Update(tail);
  auto d = digest.Final();
  if (!d) return d.error();
  auto t = text_digest.Final();
  if (!t) return t.error();
  return DocumentDigests{*d, *t};
}

bool LineReader::Next(Line& line) {
  if (pos_ >= text_.size()) return false;
  const char* begin = text_.data() + pos_;
  size_t rest = text_.size() - pos_;
  const void* lf = std::memchr(begin, '\n', rest);
  size_t raw_len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : rest;
  size_t content_len = raw_len;
  if (lf) {
    --content_len;
    if (content_len > 0 && begin[content_len - 1] == '\r') --content_len;
  }
  line.raw = std::string_view(begin, raw_len);
  line.content = std::string_view(begin, content_len);
  pos_ += raw_len;
  return true;
}

uint64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t feeds = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!lf) break;
    ++feeds;
    p = static_cast<const char*>(lf) + 1;
  }
  return text.back() == '\n' ? feeds : feeds + 1;
}

std::vector<std::string_view> LineContents(std::string_view text) {
  std::vector<std::string_view> out;
  LineReader r(text);
  for (Line l; r.Next(l);) out.push_back(l.content);
  return out;
}

Value DocumentToValue(Document doc) { return RecordValue<kDocumentFields>(std::move(doc)); }

Value DocumentsToValue(std::vector<Document> docs) { return AsDocuments::ToValue(std::move(docs)); }

}  // namespace morix
