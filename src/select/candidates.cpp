// Candidate roots: lexical ranking with semantic bonuses, order and cap, and
// breadth-first expansion along links.
#include "select/candidates_internal.h"

#include <algorithm>

#include "graph/document.h"

namespace morix::compile_internal {

// Builds the candidate list in three passes run by the constructor, each working on what the one
// before left in list_. Rank scores the eligible documents, OrderAndCap keeps the best of them,
// and Expand appends linked documents behind them. The order matters: expansion starts from the
// capped, sorted list, and its additions are not sorted again.
bool CandidateBefore(const Candidate& a, const Candidate& b) {
  if (a.declaration_matches != b.declaration_matches) return a.declaration_matches > b.declaration_matches;
  if (a.score != b.score) return a.score > b.score;
  return a.node->id() < b.node->id();
}

CandidateList::CandidateList(const ContextGraph& graph, const ContextRequest& request, const Eligibility& eligible,
                             const QueryTerms& terms)
    : graph_(graph), eligible_(eligible), terms_(terms) {
  Rank(request.semantic_candidates);
  OrderAndCap(request.max_candidates, request.graph_depth);
  Expand(request.graph_depth, request.max_candidates);
}

void CandidateList::Rank(const std::vector<std::string>& semantic_candidates) {
  const size_t slots = graph_.slot_count();
  std::vector<uint64_t> scores(slots, 0);
  std::vector<uint64_t> touched;
  auto add = [&](uint64_t slot, uint64_t amount) {
    // A zero score marks a slot not yet in `touched`, so amounts must be positive; after a zero
    // amount the slot would be listed twice.
    if (scores[slot] == 0) touched.push_back(slot);
    scores[slot] += amount;
  };
  for (size_t i = 0; i < terms_.size(); ++i) {
    const QueryTerm& t = terms_[i];
    if (t.id == kNoTerm) continue;
    for (const Posting& p : graph_.Postings(t.id)) {
      if (eligible_.AllowedSlot(p.slot())) add(p.slot(), t.weight * (p.weight() + 3u));
    }
  }
  // Taken before the semantic bonuses, so documents that only those bring in are not counted.
  lexical_matches_ = touched.size();
  std::vector<uint8_t> semantic(slots, 0);
  for (size_t i = 0; i < semantic_candidates.size(); ++i) {
    const DocumentNode* d = graph_.Find(semantic_candidates[i]);
    // The first id adds 600000 / 60 = 10000, the second 600000 / 61 = 9836. An id listed twice
    // collects both bonuses.
    if (d) semantic[d->index()] = 1;
    // The bonus falls with the caller's rank.
    if (d && eligible_.AllowedSlot(d->index())) add(d->index(), 600000 / (i + 60));
  }
  list_.reserve(touched.size());
  for (uint64_t slot : touched) {
    const DocumentNode* d = graph_.NodeAt(slot);
    if (!d) continue;  // scored slots are occupied
    Candidate c;
    c.node = d;
    c.score = scores[slot];
    c.declared = terms_.DeclaredTerms(*d);
    c.declaration_matches = static_cast<uint64_t>(__builtin_popcountll(c.declared));
    c.semantic = semantic[slot] != 0;
    list_.push_back(c);
  }
}

void CandidateList::OrderAndCap(uint64_t max_candidates, uint64_t graph_depth) {
  // Half the room, rounded in favour of the ranked candidates, is left for
  // expansion.
  uint64_t cap = graph_depth == 0 ? max_candidates : max_candidates - max_candidates / 2;
  // With expansion on and max_candidates 5, the cap is 5 - 2 = 3; with 1 it is 1, which leaves no
  // room to expand.
  if (list_.size() > cap) {
    // Moves the best `cap` entries to the front, so only those need the full sort.
    std::nth_element(list_.begin(), list_.begin() + static_cast<ptrdiff_t>(cap), list_.end(), CandidateBefore);
    list_.resize(cap);
  }
  std::sort(list_.begin(), list_.end(), CandidateBefore);
}

void CandidateList::Expand(uint64_t graph_depth, uint64_t max_candidates) {
  if (graph_depth == 0 || graph_.edges_empty()) return;
  std::vector<uint8_t> seen(graph_.slot_count(), 0);
  struct Entry {
    const DocumentNode* node;
    uint64_t score;
    uint64_t depth;
  };
  std::vector<Entry> queue;
  for (const Candidate& c : list_) {
    // Only kept candidates are marked, so a document the cap cut can still return through a link,
    // with a score derived from that link.
    seen[c.node->index()] = 1;
    queue.push_back({c.node, c.score, 0});
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    // A copy, because push_back below may reallocate the queue.
    Entry e = queue[head];
    if (e.depth >= graph_depth || list_.size() >= max_candidates) continue;
    for (const Edge& link : graph_.LinksFrom(e.node->id())) {
      if (list_.size() >= max_candidates) break;
      if (!eligible_.Allowed(link.target)) continue;
      const DocumentNode* t = graph_.Find(link.target);
      if (!t || seen[t->index()]) continue;
      // The first link to reach a document fixes its score and depth; a later, stronger link
      // changes nothing.
      seen[t->index()] = 1;
      Candidate c;
      c.node = t;
      // From a score of 100, a kRelated link passes on 25 and other kinds 50, halved or quartered
      // again at each hop.
      c.score = link.kind == EdgeKind::kRelated ? e.score >> 2 : e.score >> 1;
      c.depth = e.depth + 1;
      c.declared = terms_.DeclaredTerms(*t);
      c.declaration_matches = static_cast<uint64_t>(__builtin_popcountll(c.declared));
      list_.push_back(c);
      queue.push_back({t, c.score, c.depth});
    }
  }
}

}  // namespace morix::compile_internal
