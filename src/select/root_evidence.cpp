// Closures, root evidence blocks and their coverage.
#include "select/root_evidence_internal.h"

#include <algorithm>
#include <unordered_set>

#include "common/rules.h"
#include "common/table_hash.h"
#include "graph/document.h"
#include "select/compile.h"
#include "select/evidence_line.h"
#include "select/snapshot.h"

namespace morix::compile_internal {
namespace {

uint64_t FullEndLine(const DocumentNode& d) { return d.start_line() + CountLines(d.text()) - 1; }

}  // namespace

Result<Closure> ResolveClosure(const ContextGraph& graph, const Eligibility& eligible, std::string_view root,
                               uint64_t max_candidates) {
  // Most roots follow no requires or contradicts link: their closure is the
  // root alone, found without a visited set.
  const DocumentNode* first = graph.Find(root);
  // An unknown root skips this shortcut and falls through to the walk, whose own lookup turns it
  // into an error.
  if (first) {
    bool follows = false;
    for (const Edge& link : graph.LinksFrom(first->id())) {
      if (FollowedByClosure(link.kind)) {
        follows = true;
        break;
      }
    }
    if (!follows) {
      if (!eligible.AllowedSlot(first->index())) return WorkerError::kRequiredUnavailable;
      return Closure{first};
    }
  }
  // The set and the stack hold views of ids rather than copies, so the graph must stay unchanged
  // during the walk.
  std::unordered_set<std::string_view, TextHash> visited;
  Closure out;
  std::vector<std::string_view> stack{root};
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    // An id can be pushed several times before it is popped, so repeats are dropped here. This
    // also ends cycles: with A to B, A to C and B to C, the second C is skipped and does not count
    // against the limit.
    if (!visited.insert(id).second) continue;
    // Tested before the lookup, so with a limit of 2 a third distinct id gives LimitExceeded even
    // if it is also missing or not eligible.
    if (visited.size() > max_candidates) return WorkerError::kLimitExceeded;
    const DocumentNode* d = graph.Find(id);
    // One unavailable document fails the whole closure; a partial one is not returned.
    if (!d || !eligible.AllowedSlot(d->index())) return WorkerError::kRequiredUnavailable;
    out.push_back(d);
    for (const Edge& link : graph.LinksFrom(d->id())) {
      if (FollowedByClosure(link.kind)) stack.push_back(link.target);
    }
  }
  // The walk order depends on how links are stored, so the result is put into the id order that
  // Closure promises.
  std::sort(out.begin(), out.end(), IdLess);
  return out;
}

Result<Closure> ResolveClosure(const ContextGraph& graph, const Eligibility& eligible, const DocumentNode& root,
                               uint64_t max_candidates) {
  // A graph without links gives every root a closure of its own, found
  // without looking the root up again.
  if (graph.edges_empty()) {
    if (!eligible.AllowedSlot(root.index())) return WorkerError::kRequiredUnavailable;
    return Closure{&root};
  }
  return ResolveClosure(graph, eligible, root.id(), max_candidates);
}

Citation FullCitation(const DocumentNode& d) {
  Citation c;
  c.node_id = std::string(d.id());
  c.source = std::string(d.source());
  c.document_digest = std::string(d.digest());
  c.start_line = d.start_line();
  c.end_line = FullEndLine(d);
  return c;
}

Result<EvidenceBlock> FullDocumentBlock(const DocumentNode& d) {
  std::vector<Citation> cites;
  cites.push_back(FullCitation(d));
  return NewEvidenceBlock(std::string(d.text()), std::move(cites));
}

void AppendFullDocumentLine(std::string& out, const DocumentNode& d) {
  AppendSingleCitationLine(out, d.id(), d.source(), d.start_line(), FullEndLine(d), d.text());
}

namespace {

Citation WindowCitation(const DocumentNode& d, uint64_t first, uint64_t end) {
  Citation c;
  c.node_id = std::string(d.id());
  c.source = std::string(d.source());
  c.document_digest = std::string(d.digest());
  c.start_line = d.start_line() + first;
  c.end_line = d.start_line() + end - 1;
  return c;
}

}  // namespace

// Works in four steps: split the text into lines, gather the lines that hold terms, widen and
// merge them into ranges, then join the text and check it. The views in `w.contents` point into
// d's text, so they are valid only as long as that text is.
Status PlanQueryWindows(const DocumentNode& d, const QueryTerms& terms, QueryWindows& w) {
  w.contents.clear();
  LineReader reader(d.text());
  for (Line l; reader.Next(l);) w.contents.push_back(l.content);
  const uint64_t n = w.contents.size();
  w.occurrences.clear();
  w.found = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    // A skipped term still keeps its position, because bit i of the mask stands for terms[i].
    if (terms[i].id == kNoTerm) continue;
    std::optional<TermOccurrence> occ = d.FindTerm(terms[i].id);
    if (!occ) continue;
    // A term found only in the source label sets its bit but adds no line, so it opens no window.
    if (occ->in_source || !occ->lines.empty()) w.found |= TermBit(i);
    for (uint64_t line : occ->lines) w.occurrences.push_back(line);
  }
  std::sort(w.occurrences.begin(), w.occurrences.end());
  w.occurrences.erase(std::unique(w.occurrences.begin(), w.occurrences.end()), w.occurrences.end());
  w.ranges.clear();
  for (uint64_t line : w.occurrences) {
    uint64_t first = line == 0 ? 0 : line - 1;
    uint64_t end = std::min(line + 2, n);
    // Windows that overlap or touch merge into one.
    if (!w.ranges.empty() && first <= w.ranges.back().second) {
      w.ranges.back().second = end;
    } else {
      w.ranges.emplace_back(first, end);
    }
  }
  if (w.ranges.empty()) w.ranges.emplace_back(0, n);
  w.text.clear();
  for (size_t k = 0; k < w.ranges.size(); ++k) {
    auto [first, end] = w.ranges[k];
    // Guards the indexing below: an occurrence far past the last line would put `first` above the
    // clamped `end`.
    if (first > end || end > n) return WorkerError::kIntegrity;
    if (k) w.text.append(kOmissionMarker);
    for (uint64_t i = first; i < end; ++i) {
      if (i > first) w.text.push_back('\n');
      w.text.append(w.contents[i]);
    }
  }
  // The rules the block would be checked against; its citations are of one
  // document, in ascending order and apart.
  if (w.text.empty() || w.text.size() > kMaxBlockTextBytes || w.ranges.size() > kMaxBlockCitations) {
    return WorkerError::kIntegrity;
  }
  if (!IsIdentifier(d.id()) || !IsLabelText(d.source()) || !IsHex64(d.digest())) return WorkerError::kIntegrity;
  for (auto [first, end] : w.ranges) {
    // These two tests mirror what ValidateEvidenceBlock asks of a citation: a start line of at
    // least 1, and an end not before the start, which an empty range would break.
    if (d.start_line() + first < 1 || end == first) return WorkerError::kIntegrity;
  }
  return Ok();
}

Result<EvidenceBlock> QueryWindowBlock(const DocumentNode& d, const QueryTerms& terms) {
  QueryWindows w;
  // Planning and building share this one plan, so the line appended from a plan and the block
  // built here cannot drift apart.
  MORIX_TRY(PlanQueryWindows(d, terms, w));
  std::vector<Citation> cites;
  cites.reserve(w.ranges.size());
  for (auto [first, end] : w.ranges) cites.push_back(WindowCitation(d, first, end));
  return NewEvidenceBlock(std::move(w.text), std::move(cites));
}

void AppendQueryWindowLine(std::string& out, const DocumentNode& d, const QueryWindows& w) {
  AppendWindowLine(out, d.id(), d.source(), d.start_line(), w.ranges, w.text);
}

TermMask QueryWindowCoverage(const QueryTerms& terms, const QueryWindows& w) {
  // Every line that holds a term lies in a window, and a source-label term
  // counts for any citation.
  TermMask m = w.found;
  // Negative when the query has no such term. The search covers the whole text, so a marker that
  // stands in the document itself counts as well.
  const int omitted = terms.omitted_bit();
  if (omitted >= 0 && !(m & TermBit(static_cast<size_t>(omitted))) &&
      std::string_view(w.text).find(kOmissionMarker) != std::string_view::npos) {
    m |= TermBit(static_cast<size_t>(omitted));
  }
  return m;
}

TermMask CitationCoverage(const QueryTerms& terms, const DocumentNode& d, const Citation& c,
                          std::string_view block_text) {
  TermMask m = 0;
  const uint64_t lo = c.start_line - d.start_line();
  const uint64_t hi = c.end_line - d.start_line();
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].id == kNoTerm) continue;
    std::optional<TermOccurrence> occ = d.FindTerm(terms[i].id);
    if (!occ) continue;
    if (occ->in_source) {
      m |= TermBit(i);
      continue;
    }
    // The first occurrence at or after `lo` decides it alone, since later ones lie further off.
    // With occurrences 1 and 6 and the bounds 2 to 4, it finds 6, which is past the end, so the
    // term is not covered.
    std::optional<uint64_t> first = occ->lines.FirstAtLeast(lo);
    if (first && *first <= hi) m |= TermBit(i);
  }
  const int omitted = terms.omitted_bit();
  if (omitted >= 0 && !(m & TermBit(static_cast<size_t>(omitted))) &&
      block_text.find(kOmissionMarker) != std::string_view::npos) {
    m |= TermBit(static_cast<size_t>(omitted));
  }
  return m;
}

}  // namespace morix::compile_internal
