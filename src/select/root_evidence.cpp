// Closures, root evidence blocks and their coverage.
#include "select/root_evidence_internal.h"

#include <algorithm>
#include <unordered_set>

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
  std::unordered_set<std::string_view, TextHash> visited;
  Closure out;
  std::vector<std::string_view> stack{root};
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (visited.size() > max_candidates) return WorkerError::kLimitExceeded;
    const DocumentNode* d = graph.Find(id);
    if (!d || !eligible.AllowedSlot(d->index())) return WorkerError::kRequiredUnavailable;
    out.push_back(d);
    for (const Edge& link : graph.LinksFrom(d->id())) {
      if (FollowedByClosure(link.kind)) stack.push_back(link.target);
    }
  }
  std::sort(out.begin(), out.end(), IdLess);
  return out;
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

Result<EvidenceBlock> QueryWindowBlock(const DocumentNode& d, const QueryTerms& terms) {
  std::vector<std::string_view> contents = LineContents(d.text());
  const uint64_t n = contents.size();
  std::vector<uint64_t> occurrences;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (terms[i].id == kNoTerm) continue;
    std::optional<TermOccurrence> occ = d.FindTerm(terms[i].id);
    if (!occ) continue;
    for (uint64_t line : occ->lines) occurrences.push_back(line);
  }
  std::sort(occurrences.begin(), occurrences.end());
  occurrences.erase(std::unique(occurrences.begin(), occurrences.end()), occurrences.end());
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // [first, end)
  for (uint64_t line : occurrences) {
    uint64_t first = line == 0 ? 0 : line - 1;
    uint64_t end = std::min(line + 2, n);
    // Windows that overlap or touch merge into one.
    if (!windows.empty() && first <= windows.back().second) {
      windows.back().second = end;
    } else {
      windows.emplace_back(first, end);
    }
  }
  if (windows.empty()) windows.emplace_back(0, n);
  std::string text;
  std::vector<Citation> cites;
  for (size_t w = 0; w < windows.size(); ++w) {
    auto [first, end] = windows[w];
    if (first > end || end > n) return WorkerError::kIntegrity;
    if (w) text.append(kOmissionMarker);
    for (uint64_t i = first; i < end; ++i) {
      if (i > first) text.push_back('\n');
      text.append(contents[i]);
    }
    Citation c;
    c.node_id = std::string(d.id());
    c.source = std::string(d.source());
    c.document_digest = std::string(d.digest());
    c.start_line = d.start_line() + first;
    c.end_line = d.start_line() + end - 1;
    cites.push_back(std::move(c));
  }
  return NewEvidenceBlock(std::move(text), std::move(cites));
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
