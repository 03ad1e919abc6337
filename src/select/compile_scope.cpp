// The eligible documents and the weighted query terms of one compilation.
#include "select/compile_scope_internal.h"

#include "graph/document.h"

namespace morix::compile_internal {

// The three cases rank in order: a resolved set wins, then the listed ids, then no restriction at
// all. In the resolved case the slot pointer borrows the caller's vector.
Eligibility::Eligibility(const ContextGraph& graph, const std::optional<TextSet>& allowed,
                         const ResolvedAllowed* resolved)
    : graph_(graph) {
  if (resolved) {
    restricted_ = true;
    slots_ = resolved->slots.data();
    count_ = resolved->count;
    return;
  }
  if (!allowed) {
    count_ = graph.document_count();
    return;
  }
  restricted_ = true;
  allowed_ = &*allowed;
  // Every slot starts at 0, so a listed id that names no document marks nothing and is left out of
  // the count.
  own_slots_.assign(graph.slot_count(), 0);
  for (const std::string& id : *allowed) {
    if (const DocumentNode* d = graph.Find(id)) {
      own_slots_[d->index()] = 1;
      ++count_;
    }
  }
  slots_ = own_slots_.data();
}

QueryTerms::QueryTerms(const ContextGraph& graph, const TextSet& texts, const Eligibility& eligible) {
  terms_.reserve(texts.size());
  for (const std::string& t : texts) {
    QueryTerm q;
    q.text = t;
    q.id = graph.FindTerm(t);
    if (q.id != kNoTerm) {
      // Rarer terms among the eligible documents weigh more.
      std::span<const Posting> postings = graph.Postings(q.id);
      uint64_t df = 0;
      if (!eligible.restricted()) {
        df = postings.size();
      } else {
        for (const Posting& p : postings) df += eligible.AllowedSlot(p.slot()) ? 1 : 0;
      }
      // With 10 eligible documents of which 4 hold the term, this is 1000 * 10 / 5 + 1000 = 3000.
      // Adding 1 to df avoids dividing by zero when no eligible document holds the term, and the
      // cap keeps every weight at or below 101000.
      q.weight = std::min<uint64_t>(1000 * eligible.count() / (df + 1), 100000) + 1000;
    }
    // The size before the push is the index this term is about to take, and so its bit.
    if (t == "omitted") omitted_bit_ = static_cast<int>(terms_.size());
    terms_.push_back(q);
  }
}

TermMask QueryTerms::TermsOf(const DocumentNode& d) const {
  TermMask m = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i].id != kNoTerm && d.HasTerm(terms_[i].id)) m |= TermBit(i);
  }
  return m;
}

TermMask QueryTerms::DeclaredTerms(const DocumentNode& d) const {
  if (d.declarations().empty()) return 0;
  TermMask m = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (d.Declares(terms_[i].text)) m |= TermBit(i);
  }
  return m;
}

}  // namespace morix::compile_internal
