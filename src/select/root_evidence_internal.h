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

// The query terms that citation `c` of a block of `block_text` covers in
// `d`: a term of d's source label, a term on a cited line, and "omitted"
// when the text holds the omission marker.
TermMask CitationCoverage(const QueryTerms& terms, const DocumentNode& d, const Citation& c,
                          std::string_view block_text);

}  // namespace morix::compile_internal
