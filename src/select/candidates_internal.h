// The candidate roots of one compilation, in the order the root options are
// built from: the ranked documents in candidate order cut to the cap, then
// the documents that expansion along links reached, in the order reached.
//
//   CandidateList candidates(graph, request, eligible, terms);
//   for (const Candidate& c : candidates.list()) ...
#pragma once

#include <cstdint>
#include <vector>

#include "common/records.h"
#include "select/compile_scope_internal.h"

namespace morix::compile_internal {

struct Candidate {
  const DocumentNode* node = nullptr;
  uint64_t score = 0;
  uint64_t depth = 0;
  uint64_t declaration_matches = 0;
  TermMask declared = 0;  // the query terms the node declares
  bool semantic = false;
};

// Candidate order: declaration matches descending, score descending, id
// ascending by bytes. Ids are unique, so the order is total.
bool CandidateBefore(const Candidate& a, const Candidate& b);

// Built once and then only read; never fails. Holds views of the graph's
// documents, so the graph must not change while it lives.
class CandidateList {
 public:
  // Ranks the eligible documents (lexical scores with the semantic bonus),
  // keeps the best under the cap in candidate order, then expands them
  // breadth first up to `graph_depth` hops and `max_candidates` entries.
  CandidateList(const ContextGraph& graph, const ContextRequest& request, const Eligibility& eligible,
                const QueryTerms& terms);
  CandidateList(const CandidateList&) = delete;
  CandidateList& operator=(const CandidateList&) = delete;

  const std::vector<Candidate>& list() const { return list_; }
  // Eligible documents that hold a query term.
  uint64_t lexical_matches() const { return lexical_matches_; }

 private:
  void Rank(const std::vector<std::string>& semantic_candidates);
  void OrderAndCap(uint64_t max_candidates, uint64_t graph_depth);
  void Expand(uint64_t graph_depth, uint64_t max_candidates);

  const ContextGraph& graph_;
  const Eligibility& eligible_;
  const QueryTerms& terms_;
  std::vector<Candidate> list_;
  uint64_t lexical_matches_ = 0;
};

}  // namespace morix::compile_internal
