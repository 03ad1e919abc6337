// The rendered evidence line of one block, written in one place:
// {"sources":[[node_id,source,start_line,end_line],..],"text":..}. The
// general path writes a built block; three fast paths write the line of a
// block that was never built (a one-citation block, the windows of one
// document, and a block with citations merged in), and one writes a block
// whose text is already escaped.
//
//   std::string line;
//   AppendEvidenceLine(line, block);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"

namespace morix {

// Appends the block's line, without any line feed. Citations are written as
// they stand, without sorting or removing repeats.
void AppendEvidenceLine(std::string& out, const EvidenceBlock& block);

// The same line for a block whose text is given as its JSON string
// (AppendJsonString of the text). Returns where that string starts in `out`.
size_t AppendEvidenceLineEscaped(std::string& out, const std::vector<Citation>& citations,
                                 std::string_view text_json);

// The line of a block of `text` with the one citation [node_id, source,
// start_line, end_line] (the digest is not rendered), without building it.
void AppendSingleCitationLine(std::string& out, std::string_view node_id, std::string_view source,
                              uint64_t start_line, uint64_t end_line, std::string_view text);

// The line of a block of `text` citing lines [first, end) of one document
// per range (ascending and apart), the document's first line numbered
// `start_line`, without building it.
void AppendWindowLine(std::string& out, std::string_view node_id, std::string_view source, uint64_t start_line,
                      const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::string_view text);

// The line of the block of `text` whose citations are `sorted` (ascending,
// no repeats) with `extra` (any order, repeats allowed) merged in as a built
// block would hold them: ascending, each once. Neither list is copied into
// a block or sorted again as a whole.
void AppendMergedEvidenceLine(std::string& out, std::string_view text, const std::vector<Citation>& sorted,
                              std::vector<Citation> extra);

}  // namespace morix
