// What every stage of one compilation reads besides the graph: which
// documents the request lets it see, and the query terms as bits with their
// weights.
//
//   Eligibility eligible(graph, request.allowed);
//   QueryTerms terms(graph, checked.query_terms, eligible);
//   if (terms.TermsOf(node) & TermBit(0)) ...
//
// Query-term sets are bit masks: a request has at most 64 query terms, held
// in byte order, so bit i stands for the i-th term.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "graph/graph.h"
#include "graph/terms.h"
#include "select/compile.h"

namespace morix::compile_internal {

using TermMask = uint64_t;
inline TermMask TermBit(size_t i) { return TermMask{1} << i; }

inline bool IdLess(const DocumentNode* a, const DocumentNode* b) { return a->id() < b->id(); }

// The link kinds a closure follows (and that keep a document whole).
inline bool FollowedByClosure(EdgeKind kind) { return kind == EdgeKind::kRequires || kind == EdgeKind::kContradicts; }

// The request's restriction of the graph. Not copyable: stages hold it by
// reference for the whole compilation.
class Eligibility {
 public:
  // `resolved`, when given, stands in for `allowed` (none: no restriction);
  // whichever is used and `graph` must outlive this.
  Eligibility(const ContextGraph& graph, const std::optional<TextSet>& allowed, const ResolvedAllowed* resolved = nullptr);
  Eligibility(const Eligibility&) = delete;
  Eligibility& operator=(const Eligibility&) = delete;

  bool restricted() const { return restricted_; }
  // Whether the request lets `id` be scored, reached or selected. A listed
  // id need not name a document; a resolved set holds only documents.
  bool Allowed(std::string_view id) const {
    if (!restricted_) return true;
    if (allowed_) return std::binary_search(allowed_->begin(), allowed_->end(), id);
    const DocumentNode* d = graph_.Find(id);
    return d && slots_[d->index()] != 0;
  }
  // The same for the document in graph slot `slot`.
  bool AllowedSlot(uint64_t slot) const { return !restricted_ || slots_[slot] != 0; }
  // The eligible documents: all of the graph's, or the allowed ids that name
  // documents.
  uint64_t count() const { return count_; }

 private:
  const ContextGraph& graph_;
  const TextSet* allowed_ = nullptr;  // the listed form
  std::vector<uint8_t> own_slots_;    // its slots
  const uint8_t* slots_ = nullptr;    // per slot, when restricted
  bool restricted_ = false;
  uint64_t count_ = 0;
};

struct QueryTerm {
  std::string_view text;
  TermId id = kNoTerm;  // kNoTerm: no document of the graph holds it
  uint64_t weight = 0;  // the term weight; meaningful when id != kNoTerm
};

// The query terms of one compilation with their weights, which depend on
// how many eligible documents hold each term.
class QueryTerms {
 public:
  // `texts` (byte order, at most 64) and `graph` must outlive this.
  QueryTerms(const ContextGraph& graph, const TextSet& texts, const Eligibility& eligible);
  QueryTerms(const QueryTerms&) = delete;
  QueryTerms& operator=(const QueryTerms&) = delete;

  size_t size() const { return terms_.size(); }
  const QueryTerm& operator[](size_t bit) const { return terms_[bit]; }
  // The bit of the query term "omitted", or -1.
  int omitted_bit() const { return omitted_bit_; }
  // The weight, or 1000 for a term no document holds.
  uint64_t WeightOrDefault(size_t bit) const { return terms_[bit].id != kNoTerm ? terms_[bit].weight : 1000; }

  // The query terms in `d`'s term map (its lines or its source label).
  TermMask TermsOf(const DocumentNode& d) const;
  // The query terms `d` declares.
  TermMask DeclaredTerms(const DocumentNode& d) const;

 private:
  std::vector<QueryTerm> terms_;
  int omitted_bit_ = -1;
};

}  // namespace morix::compile_internal
