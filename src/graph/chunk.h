// Line chunking: cutting one document into documents of whole lines,
// either in windows of a fixed number of lines with an overlap or at
// chosen line numbers. The graph is not involved.
//
//   Result<std::vector<Document>> parts = ChunkDocument(doc, 40, 5);
//   // ids "<id>:L<first line number>", raw lines joined, source copied
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/records.h"
#include "common/error.h"

namespace morix {

inline constexpr uint64_t kMaxChunkTextBytes = 16777216;
inline constexpr size_t kMaxChunks = 4096;
inline constexpr size_t kMaxChunkDocumentIdBytes = 100;

// One chunk before it is copied out: a byte range of the document text and
// the line number of its first line.
struct ChunkSpan {
  size_t offset = 0;
  size_t length = 0;
  uint64_t start_line = 0;

  bool operator==(const ChunkSpan&) const = default;
};

// Windows of `max_lines` raw lines starting every max_lines - overlap_lines
// lines; blank windows are skipped. InvalidInput (overlap not below
// max_lines, a bad or over-long id, start_line 0, a blank text) is tested
// before LimitExceeded (text over 16 MiB, a 4097th chunk, a line number
// past 2^64 - 1). The source is copied untested.
Result<std::vector<Document>> ChunkDocument(const Document& doc, uint64_t max_lines, uint64_t overlap_lines);
// The same windows as spans, without copying any text: the error is known
// before a byte is copied, and callers can size the result first.
Result<std::vector<ChunkSpan>> PlanChunks(const Document& doc, uint64_t max_lines, uint64_t overlap_lines);

// Chunks that begin at the document's first line and at each of `starts`
// (line numbers, strictly increasing, each above start_line and naming a
// line). Its two limits (text over 16 MiB, 4096 or more starts) are tested
// first; the source must be a label text; a blank chunk is InvalidInput.
// The chunk texts joined give back the document text.
Result<std::vector<Document>> ChunkDocumentAtLines(const Document& doc, std::span<const uint64_t> starts);
Result<std::vector<ChunkSpan>> PlanChunksAtLines(const Document& doc, std::span<const uint64_t> starts);

// The chunk documents of `spans` (ids "<id>:L<start_line>").
std::vector<Document> MaterializeChunks(const Document& doc, const std::vector<ChunkSpan>& spans);

}  // namespace morix
