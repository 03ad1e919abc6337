// Line chunking by windows and at chosen lines.
#include "graph/chunk.h"

#include <cstring>
#include <limits>
#include <string>

#include "common/json_writer.h"
#include "common/rules.h"
#include "graph/document.h"

namespace morix {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

bool IsChunkableId(std::string_view id) { return IsIdentifier(id) && id.size() <= kMaxChunkDocumentIdBytes; }

// Walks raw lines forward, counting the non-blank ones passed. Two of them
// bound a window, so a window's blank test costs nothing beyond the walk.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // Moves forward only; a target at or behind the current line does nothing, and the end of the
  // text stops the walk. The line feed belongs to its line, and a last line without one takes the
  // rest.
  void AdvanceTo(uint64_t line) {
    while (line_ < line && offset_ < text_.size()) {
      const char* begin = text_.data() + offset_;
      size_t rest = text_.size() - offset_;
      const void* lf = std::memchr(begin, '\n', rest);
      size_t len = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : rest;
      if (!IsBlank(std::string_view(begin, len))) ++non_blank_;
      offset_ += len;
      ++line_;
    }
  }
  size_t offset() const { return offset_; }
  uint64_t non_blank() const { return non_blank_; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  uint64_t line_ = 0;
  uint64_t non_blank_ = 0;
};

}  // namespace

// Windows hold up to max_lines lines and step by max_lines - overlap_lines. With 10 lines, a
// maximum of 4 and an overlap of 1 they cover 0-4, 3-7 and 6-10, the end excluded.
Result<std::vector<ChunkSpan>> PlanChunks(const Document& doc, uint64_t max_lines, uint64_t overlap_lines) {
  // Also refuses a max_lines of 0. A smaller overlap makes s grow each round, which the loop needs
  // to finish.
  if (overlap_lines >= max_lines) return WorkerError::kInvalidInput;
  if (!IsChunkableId(doc.id) || doc.start_line == 0) return WorkerError::kInvalidInput;
  if (IsBlank(doc.text)) return WorkerError::kInvalidInput;
  if (doc.text.size() > kMaxChunkTextBytes) return WorkerError::kLimitExceeded;

  const uint64_t n = CountLines(doc.text);
  std::vector<ChunkSpan> spans;
  // Two cursors, because with an overlap the next window starts behind the end of the last one,
  // and neither cursor can go back.
  LineCursor first(doc.text);
  LineCursor last(doc.text);
  uint64_t s = 0;
  for (;;) {
    // Saturates instead of wrapping, so a huge max_lines gives a window up to the end.
    const uint64_t reach = max_lines > kMaxU64 - s ? kMaxU64 : s + max_lines;
    const uint64_t e = reach < n ? reach : n;
    first.AdvanceTo(s);
    last.AdvanceTo(e);
    // Equal counts mean only blank lines between the cursors; such a window is dropped without
    // using up the chunk limit.
    if (last.non_blank() > first.non_blank()) {
      if (spans.size() == kMaxChunks) return WorkerError::kLimitExceeded;
      if (s > kMaxU64 - doc.start_line) return WorkerError::kLimitExceeded;
      spans.push_back(ChunkSpan{first.offset(), last.offset() - first.offset(), doc.start_line + s});
    }
    // Stops once a window reaches the last line; without this, s would stay at n - overlap_lines.
    if (reach >= n) break;
    s = e - overlap_lines;
  }
  return spans;
}

Result<std::vector<Document>> ChunkDocument(const Document& doc, uint64_t max_lines, uint64_t overlap_lines) {
  auto spans = PlanChunks(doc, max_lines, overlap_lines);
  if (!spans) return spans.error();
  return MaterializeChunks(doc, *spans);
}

Result<std::vector<ChunkSpan>> PlanChunksAtLines(const Document& doc, std::span<const uint64_t> starts) {
  // The test is >= because the first chunk is implicit: starts names only the ones after it.
  if (doc.text.size() > kMaxChunkTextBytes || starts.size() >= kMaxChunks) return WorkerError::kLimitExceeded;
  if (!IsChunkableId(doc.id)) return WorkerError::kInvalidInput;
  if (doc.start_line == 0) return WorkerError::kInvalidInput;
  if (!IsLabelText(doc.source)) return WorkerError::kInvalidInput;
  if (IsBlank(doc.text) || (!starts.empty() && starts[0] <= doc.start_line)) return WorkerError::kInvalidInput;
  for (size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] <= starts[i - 1]) return WorkerError::kInvalidInput;
  }

  // Offsets and numbers of the lines that begin chunks: the first line,
  // then each start as the walk meets it.
  std::vector<ChunkSpan> spans;
  spans.reserve(starts.size() + 1);
  spans.push_back(ChunkSpan{0, 0, doc.start_line});
  size_t next = 0;
  uint64_t number = doc.start_line;
  LineReader reader(doc.text);
  for (Line line; reader.Next(line);) {
    if (next < starts.size() && number == starts[next]) {
      // The reader has already passed this line, so its beginning lies raw.size() bytes back. The
      // length is filled in below, once the next start is known.
      spans.push_back(ChunkSpan{reader.offset() - line.raw.size(), 0, number});
      ++next;
    }
    // Counts on only when text follows, so a last line numbered kMaxU64 is accepted.
    if (reader.offset() < doc.text.size()) {
      if (number == kMaxU64) return WorkerError::kLimitExceeded;
      ++number;
    }
  }
  if (next < starts.size()) return WorkerError::kInvalidInput;

  for (size_t i = 0; i < spans.size(); ++i) {
    const size_t end = i + 1 < spans.size() ? spans[i + 1].offset : doc.text.size();
    spans[i].length = end - spans[i].offset;
    // Unlike PlanChunks, which skips blank windows, a blank chunk here fails the whole call.
    if (IsBlank(std::string_view(doc.text).substr(spans[i].offset, spans[i].length))) {
      return WorkerError::kInvalidInput;
    }
  }
  return spans;
}

Result<std::vector<Document>> ChunkDocumentAtLines(const Document& doc, std::span<const uint64_t> starts) {
  auto spans = PlanChunksAtLines(doc, starts);
  if (!spans) return spans.error();
  return MaterializeChunks(doc, *spans);
}

std::vector<Document> MaterializeChunks(const Document& doc, const std::vector<ChunkSpan>& spans) {
  std::vector<Document> out;
  out.reserve(spans.size());
  for (const ChunkSpan& span : spans) {
    Document chunk;
    // The ":L" takes 2 bytes and a 64-bit number at most 20 digits.
    chunk.id.reserve(doc.id.size() + 22);
    chunk.id.append(doc.id).append(":L");
    AppendU64(chunk.id, span.start_line);
    chunk.source = doc.source;
    chunk.text.assign(doc.text, span.offset, span.length);
    chunk.start_line = span.start_line;
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace morix
