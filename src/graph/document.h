// Documents as the graph stores them: the acceptance rules, the two tagged
// digests, the division of a text into lines, and the value form.
//
//   MORIX_TRY(ValidateDocument(doc));
//   Result<DocumentDigests> d = DigestDocumentAndText(doc);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/records.h"
#include "common/error.h"
#include "common/value.h"

namespace morix {

inline constexpr std::string_view kDocumentDigestTag = "morix.document.v1";
inline constexpr std::string_view kDocumentTextDigestTag = "morix.document-text.v1";

// InvalidInput unless: `id` is an identifier, `source` a label text, `text`
// holds a non-White_Space character and `start_line` is at least 1 (tested
// in that order).
Status ValidateDocument(const Document& doc);

// 64 lowercase hex characters, or Integrity when the writer fails.
Result<std::string> DigestDocument(const Document& doc);
Result<std::string> DigestDocumentText(std::string_view text);

// The 32 bytes of each (ToHex gives the 64-character form).
struct DocumentDigests {
  Sha256Bytes digest;       // morix.document.v1
  Sha256Bytes text_digest;  // morix.document-text.v1
};
// Both digests, escaping the text once.
Result<DocumentDigests> DigestDocumentAndText(const Document& doc);

// One line of a text: `raw` keeps its line feed; `content` drops it and a
// carriage return directly before it.
struct Line {
  std::string_view raw;
  std::string_view content;
};

// Walks the lines of a text. A text is cut after every line feed; a last
// run without one is a line too; "" has no lines.
//
//   LineReader r(text);
//   for (Line l; r.Next(l);) Use(l.content);
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  bool Next(Line& line);
  // Byte offset of the next line to be read.
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// k line feeds give k lines when the text ends with one, else k + 1.
uint64_t CountLines(std::string_view text);
// The content forms of all lines, as views into `text`.
std::vector<std::string_view> LineContents(std::string_view text);

// {"id":…,"source":…,"start_line":…,"text":…} (keys sorted when written).
// Pass an rvalue to move the texts rather than copy them.
Value DocumentToValue(Document doc);
// An array of document objects in list order.
Value DocumentsToValue(std::vector<Document> docs);

}  // namespace morix
