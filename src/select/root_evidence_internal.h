// The evidence of a root: its closure over requires and contradicts links,
// the full-document and query-window blocks of its documents, and the query
// terms a block's citations cover.
//
//   auto closure = ResolveClosure(graph, eligible, root, request.max_candidates);
//   auto block = anchor ? QueryWindowBlock(*node, terms) : FullDocumentBlock(*node);
//   TermMask m = CitationCoverage(terms, *node, block->citations[0], block->text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "select/compile_scope_internal.h"

namespace morix::compile_internal {

// Documents in ascending id order.
using Closure = std::vector<const DocumentNode*>;

// The root and every document it reaches along requires and contradicts
// links, walked depth first. Errors, for the first id that breaks a rule (a
// new id is tested in this order): `LimitExceeded` when it would make more
// than `max_candidates` ids; `RequiredUnavailable` when it is not a document
// or not eligible. Changes nothing.
Result<Closure> ResolveClosure(const ContextGraph& graph, const Eligibility& eligible, std::string_view root,
                               uint64_t max_candidates);
// The same for a root known to be a document of `graph`.
Result<Closure> ResolveClosure(const ContextGraph& graph, const Eligibility& eligible, const DocumentNode& root,
                               uint64_t max_candidates);

// The citation of a document's whole text.
Citation FullCitation(const DocumentNode& d);
// The block of `d`'s text as stored with its full citation; `Integrity`
// when the block breaks a rule (a text over the block limit).
Result<EvidenceBlock> FullDocumentBlock(const DocumentNode& d);
// The line FullDocumentBlock(d) renders to, written without building it.
void AppendFullDocumentLine(std::string& out, const DocumentNode& d);

// The lines around `d`'s query-term occurrences, windows joined by the
// omission marker, one citation per window (the whole document when no term
// occurs on a line). `Integrity` when a window leaves the document or the
// block breaks a rule.
Result<EvidenceBlock> QueryWindowBlock(const DocumentNode& d, const QueryTerms& terms);

// What QueryWindowBlock builds, planned without building it: the windows as
// line ranges [first, end) of `d`'s text, their joined text, and the query
// terms that occur in `d` at all. The buffers keep their room from one plan
// to the next.
struct QueryWindows {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string text;
  // Terms on some line of `d` or in its source label: exactly the terms
  // the windows' citations cover, before the omission marker.
  TermMask found = 0;
  std::vector<std::string_view> contents;  // scratch: d's line contents
  std::vector<uint64_t> occurrences;       // scratch: lines holding a term
};
// Plans `d`'s windows into `w`. `Integrity` exactly when QueryWindowBlock
// would fail; `w` is then unspecified.
Status PlanQueryWindows(const DocumentNode& d, const QueryTerms& terms, QueryWindows& w);
// Appends the line QueryWindowBlock's block renders to, from its plan.
void AppendQueryWindowLine(std::string& out, const DocumentNode& d, const QueryWindows& w);
// The terms the citations of the planned block cover together, as the union
// of CitationCoverage over them.
TermMask QueryWindowCoverage(const QueryTerms& terms, const QueryWindows& w);

// The query terms that citation `c` of a block of `block_text` covers in
// `d`: a term of d's source label, a term on a cited line, and "omitted"
// when the text holds the omission marker.
TermMask CitationCoverage(const QueryTerms& terms, const DocumentNode& d, const Citation& c,
                          std::string_view block_text);

}  // namespace morix::compile_internal
