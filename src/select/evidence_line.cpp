// Rendered evidence lines. Every writer here goes through AppendSource and
// AppendSourcesHead, so the line's shape is spelled once.
#include "select/evidence_line.h"

#include <algorithm>

#include "common/json_writer.h"
#include "select/citation_order.h"

namespace morix {
namespace {

constexpr std::string_view kLineHead = "{\"sources\":[";
constexpr std::string_view kLineText = "],\"text\":";

// One entry of `sources`: [node_id,source,start_line,end_line].
void AppendSource(std::string& out, std::string_view id, std::string_view source, uint64_t start, uint64_t end) {
  out.push_back('[');
  // Both strings go through the JSON escaper, so quotes or line feeds in an id or source cannot
  // break the line; the numbers are written bare.
  AppendJsonString(out, id);
  out.push_back(',');
  AppendJsonString(out, source);
  out.push_back(',');
  AppendU64(out, start);
  out.push_back(',');
  AppendU64(out, end);
  out.push_back(']');
}

void AppendSource(std::string& out, const Citation& c) {
  AppendSource(out, c.node_id, c.source, c.start_line, c.end_line);
}

// The line up to its text: `{"sources":[..],"text":`.
void AppendSourcesHead(std::string& out, const std::vector<Citation>& citations) {
  out.append(kLineHead);
  for (size_t i = 0; i < citations.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendSource(out, citations[i]);
  }
  out.append(kLineText);
}

}  // namespace

// Appends to whatever `out` already holds, as do the other writers here, so a caller can gather
// several lines in one buffer.
void AppendEvidenceLine(std::string& out, const EvidenceBlock& block) {
  AppendSourcesHead(out, block.citations);
  AppendJsonString(out, block.text);
  out.push_back('}');
}

size_t AppendEvidenceLineEscaped(std::string& out, const std::vector<Citation>& citations,
                                 std::string_view text_json) {
  AppendSourcesHead(out, citations);
  // Taken after the head is written, this is the offset of the string's opening quote, counted
  // from the start of `out` and not of this line. An offset stays valid when a later append
  // reallocates the buffer, where a pointer would not.
  const size_t at = out.size();
  out.append(text_json);
  out.push_back('}');
  return at;
}

void AppendSingleCitationLine(std::string& out, std::string_view node_id, std::string_view source,
                              uint64_t start_line, uint64_t end_line, std::string_view text) {
  out.append(kLineHead);
  AppendSource(out, node_id, source, start_line, end_line);
  out.append(kLineText);
  AppendJsonString(out, text);
  out.push_back('}');
}

void AppendWindowLine(std::string& out, std::string_view node_id, std::string_view source, uint64_t start_line,
                      const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::string_view text) {
  out.append(kLineHead);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendSource(out, node_id, source, start_line + ranges[i].first, start_line + ranges[i].second - 1);
  }
  out.append(kLineText);
  AppendJsonString(out, text);
  out.push_back('}');
}

void AppendMergedEvidenceLine(std::string& out, std::string_view text, const std::vector<Citation>& sorted,
                              std::vector<Citation> extra) {
  // The added citations are sorted on their own and walked beside the
  // block's, which are in order already: a block that many documents fold
  // into is neither copied nor sorted again for each trial.
  std::sort(extra.begin(), extra.end(), CitationLess);
  // unique drops only neighbouring repeats, so it depends on the sort just before it.
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  out.append(kLineHead);
  size_t i = 0;
  size_t j = 0;
  // Either list may supply the first entry, so the comma hangs on this flag and not on an index.
  bool first = true;
  auto put = [&](const Citation& c) {
    if (!first) out.push_back(',');
    first = false;
    AppendSource(out, c);
  };
  // A two-way merge: sorted A, C with extra B, C gives A, B, C. It relies on CompareCitations
  // ordering citations as CitationLess does. The two exhausted-list checks come first so that the
  // comparison never reads past an end.
  while (i < sorted.size() || j < extra.size()) {
    if (j == extra.size()) {
      put(sorted[i++]);
    } else if (i == sorted.size()) {
      put(extra[j++]);
    } else {
      std::strong_ordering order = CompareCitations(sorted[i], extra[j]);
      if (order < 0) {
        put(sorted[i++]);
      } else if (order > 0) {
        put(extra[j++]);
      } else {
        // A citation present in both lists is written once and both positions move on; advancing
        // only one would write it again.
        put(sorted[i++]);
        ++j;
      }
    }
  }
  out.append(kLineText);
  AppendJsonString(out, text);
  out.push_back('}');
}

}  // namespace morix
