// Compilation, in its order: request checks; the eligible documents and the
// weighted query terms (compile_scope); the candidate roots (candidates);
// then here the required roots, one root option per remaining candidate,
// the greedy choice by value per token, the counters and the seal. Roots
// become evidence through root_evidence and grow the selection (selection).
#include "select/compile.h"

#include <algorithm>

#include "graph/document.h"
#include "graph/graph.h"
#include "select/candidates_internal.h"
#include "select/compile_scope_internal.h"
#include "select/evidence_line.h"
#include "select/request.h"
#include "select/root_evidence_internal.h"
#include "select/selection_internal.h"
#include "select/snapshot.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

using namespace compile_internal;

// Value times tokens can pass 64 bits; products are compared exactly.
__extension__ typedef unsigned __int128 Wide;

// A candidate root with its evidence. Full-document blocks are built only
// when the option is admitted; until then their lines are rendered straight
// from the nodes.
struct RootOption {
  const Candidate* candidate = nullptr;
  Closure closure;
  bool anchor = false;   // the root's block holds query windows
  EvidenceBlock window;  // that block, when anchor, built once it is tried
  uint64_t tokens = 1;
  // Where the option's entries start in the compilation's pools: one
  // covered mask per closure document, and a (closure position, term bit)
  // pair for every term a closure document declares and its block covers.
  size_t covered_at = 0;
  size_t declared_at = 0;
  size_t declared_count = 0;
  bool gone = false;
};

// An option's standing in one round of the choice.
struct RankedOption {
  RootOption* option;
  uint64_t declaration_gain;
  uint64_t value;
  size_t position;
};

// Whether the ranked `a` is chosen before `b`: a declaration gain beats none,
// then value per token, then list order.
bool RankedBefore(const RankedOption& a, const RankedOption& b) {
  if ((a.declaration_gain != 0) != (b.declaration_gain != 0)) return a.declaration_gain != 0;
  Wide lhs = static_cast<Wide>(a.value) * b.option->tokens;
  Wide rhs = static_cast<Wide>(b.value) * a.option->tokens;
  if (lhs != rhs) return lhs > rhs;
  return a.position < b.position;
}

// The heap order for RankedBefore: the top of the heap is chosen first.
bool RankedAfter(const RankedOption& a, const RankedOption& b) { return RankedBefore(b, a); }

// One compilation after its request checks. Holds its stages by value; the
// graph, request, checked request and collector must outlive it.
class Compilation {
 public:
  Compilation(const ContextGraph& graph, const ContextRequest& request, const CheckedRequest& checked,
              const ResolvedAllowed* resolved, LineCounter& lines, StepCollector* steps)
      : graph_(graph),
        request_(request),
        budget_(checked.budget),
        lines_(lines),
        steps_(steps),
        eligible_(graph, request.allowed, resolved),
        terms_(graph, checked.query_terms, eligible_),
        candidates_(graph, request, eligible_, terms_),
        selection_(graph.slot_count(), terms_) {}
  Compilation(const Compilation&) = delete;
  Compilation& operator=(const Compilation&) = delete;

  Result<SealedSnapshot> Run() {
    MORIX_TRY(SelectRequired());
    MORIX_TRY(BuildOptions());
    MORIX_TRY(Choose());
    return Seal();
  }

 private:
  Status SelectRequired();
  // Whether `d` is required, or takes part in a requires or contradicts link
  // whose origin is allowed: such a document is always shown whole.
  bool Linked(const DocumentNode& d) const;
  Status BuildOptions();
  // The token count of the option's rendered evidence; plans its windows
  // into windows_ when it is an anchor. `Integrity` when a block would break
  // a rule.
  Result<uint64_t> RenderAndCount(RootOption& o, std::string& rendered);
  Status Choose();
  // Every live option that is worth choosing, as a heap whose top is the
  // first in the order of choice (RankedBefore).
  void RankOptions(std::vector<RankedOption>& ranked);
  enum class Outcome : bool { kRefused, kAdmitted };
  // Merges the option into the selection when it fits the block limit and
  // the budget, else counts it as refused. Fails only when a block cannot be
  // built.
  Result<Outcome> TryOption(RootOption& o);
  void RecordStep(const RootOption& o);
  Result<SealedSnapshot> Seal();
  uint64_t Count(std::string_view text) { return lines_.CountJoinedLines(text); }

  const ContextGraph& graph_;
  const ContextRequest& request_;
  const uint64_t budget_;
  LineCounter& lines_;
  StepCollector* steps_;

  const Eligibility eligible_;
  const QueryTerms terms_;
  const CandidateList candidates_;
  Selection selection_;
  std::vector<RootOption> options_;
  std::vector<TermMask> covered_;                          // RootOption::covered_at
  std::vector<std::pair<uint32_t, uint32_t>> declared_;    // RootOption::declared_at
  QueryWindows windows_;  // the last anchor's plan
  uint64_t unavailable_roots_ = 0;
  uint64_t limit_rejected_roots_ = 0;
  uint64_t budget_rejected_roots_ = 0;
};

// --- Required roots ---------------------------------------------------------------

Status Compilation::SelectRequired() {
  for (const std::string& root : request_.required) {
    auto closure = ResolveClosure(graph_, eligible_, root, request_.max_candidates);
    if (!closure) return closure.error();
    uint64_t fresh = 0;
    for (const DocumentNode* d : *closure) fresh += selection_.Selected(d) ? 0 : 1;
    if (selection_.selected_count() + fresh > request_.max_candidates) return WorkerError::kLimitExceeded;
    SelectionStep step;
    for (const DocumentNode* d : *closure) {
      if (selection_.Selected(d)) continue;
      auto block = FullDocumentBlock(*d);
      if (!block) return block.error();
      selection_.Merge(std::move(*block), *d);
      step.added_ids.emplace_back(d->id());
    }
    if (steps_ && !step.added_ids.empty()) {
      step.root_id = root;
      step.signals.push_back(SelectionSignal::kRequired);
      steps_->push_back(std::move(step));
    }
    for (const DocumentNode* d : *closure) selection_.Select(d);
    if (selection_.block_count() > request_.max_blocks) return WorkerError::kBudgetUnsatisfiable;
  }
  if (Count(selection_.Render()) > budget_) return WorkerError::kBudgetUnsatisfiable;
  selection_.UpdateEvidence();
  return Ok();
}

// --- Root options ------------------------------------------------------------------

bool Compilation::Linked(const DocumentNode& d) const {
  // Links outlive documents, so the ends of a link need not be documents.
  if (std::binary_search(request_.required.begin(), request_.required.end(), d.id())) return true;
  if (graph_.edges_empty()) return false;
  if (eligible_.Allowed(d.id())) {
    for (const Edge& link : graph_.LinksFrom(d.id())) {
      if (FollowedByClosure(link.kind)) return true;
    }
  }
  for (const Edge& back : graph_.ClosureLinksTo(d.id())) {
    if (FollowedByClosure(back.kind) && eligible_.Allowed(back.target)) return true;
  }
  return false;
}

Result<uint64_t> Compilation::RenderAndCount(RootOption& o, std::string& rendered) {
  if (!o.anchor && o.closure.size() == 1) {
    // A lone full document renders the same line in every request: the
    // line counter keys it by the node and renders it only when the cache
    // no longer holds it.
    const DocumentNode& d = *o.closure.front();
    if (d.text().size() > kMaxBlockTextBytes) return WorkerError::kIntegrity;
    return lines_.CountKeyedJoinedLines(d.serial(), [&d](std::string& out) { AppendFullDocumentLine(out, d); });
  }
  rendered.clear();
  if (o.anchor) {
    // Only a lone document is an anchor. Its block is built when the option
    // is tried; most options never are.
    MORIX_TRY(PlanQueryWindows(*o.closure.front(), terms_, windows_));
    AppendQueryWindowLine(rendered, *o.closure.front(), windows_);
    return Count(rendered);
  }
  for (const DocumentNode* d : o.closure) {
    if (!rendered.empty()) rendered.push_back('\n');  // lines are never empty
    // What building the full block would refuse; the graph's own rules
    // hold the citation's fields valid.
    if (d->text().size() > kMaxBlockTextBytes) return WorkerError::kIntegrity;
    AppendFullDocumentLine(rendered, *d);
  }
  return Count(rendered);
}

Status Compilation::BuildOptions() {
  const bool windows = request_.excerpt_mode == ExcerptMode::kQueryWindows;
  options_.reserve(candidates_.list().size());
  std::string rendered;
  for (const Candidate& c : candidates_.list()) {
    if (selection_.Selected(c.node)) continue;
    auto closure = ResolveClosure(graph_, eligible_, *c.node, request_.max_candidates);
    if (!closure) {
      if (closure.error() == WorkerError::kLimitExceeded) {
        ++limit_rejected_roots_;
      } else if (closure.error() == WorkerError::kRequiredUnavailable) {
        ++unavailable_roots_;
      } else {
        return closure.error();
      }
      continue;
    }
    RootOption o;
    o.candidate = &c;
    o.closure = std::move(*closure);
    o.anchor = windows && o.closure.size() == 1 && !Linked(*c.node);
    auto tokens = RenderAndCount(o, rendered);
    if (!tokens) return tokens.error();
    o.tokens = std::max<uint64_t>(1, *tokens);
    o.covered_at = covered_.size();
    o.declared_at = declared_.size();
    for (size_t k = 0; k < o.closure.size(); ++k) {
      const DocumentNode& d = *o.closure[k];
      TermMask m = 0;
      if (o.anchor) {
        m = QueryWindowCoverage(terms_, windows_);
      } else {
        // A whole text covers every term of its lines and its source label.
        m = terms_.TermsOf(d);
      }
      covered_.push_back(m);
      TermMask declared = (&d == c.node ? c.declared : terms_.DeclaredTerms(d)) & m;
      for (uint32_t t = 0; t < terms_.size(); ++t) {
        if (declared & TermBit(t)) declared_.emplace_back(static_cast<uint32_t>(k), t);
      }
    }
    o.declared_count = declared_.size() - o.declared_at;
    options_.push_back(std::move(o));
  }
  return Ok();
}

// --- The greedy choice ---------------------------------------------------------------

void Compilation::RankOptions(std::vector<RankedOption>& ranked) {
  ranked.clear();
  const TermMask satisfied = selection_.satisfied();
  for (size_t position = 0; position < options_.size(); ++position) {
    RootOption& o = options_[position];
    if (o.gone) continue;
    if (std::all_of(o.closure.begin(), o.closure.end(), [&](const DocumentNode* d) { return selection_.Selected(d); })) {
      continue;
    }
    uint64_t declaration_gain = 0;
    for (size_t i = o.declared_at; i < o.declared_at + o.declared_count; ++i) {
      const uint32_t t = declared_[i].second;
      if (!(satisfied & TermBit(t))) declaration_gain += 20 * terms_.WeightOrDefault(t);
    }
    const TermMask* covered = covered_.data() + o.covered_at;
    uint64_t evidence_gain = 0;
    for (uint32_t t = 0; t < terms_.size(); ++t) {
      if (terms_[t].id == kNoTerm) continue;
      const TermEvidence& e = selection_.evidence(t);
      uint64_t count = e.sources.size();
      if (count >= request_.evidence_per_term) continue;
      for (size_t k = 0; k < o.closure.size(); ++k) {
        if (!(covered[k] & TermBit(t))) continue;
        if (e.Seen(*o.closure[k])) continue;
        evidence_gain += 10 * terms_[t].weight / (count + 1);
        break;
      }
    }
    const Candidate& c = *o.candidate;
    uint64_t utility = declaration_gain + evidence_gain + ((c.depth > 0 || c.semantic) ? c.score / 2 : 0);
    if (utility == 0) continue;
    ranked.push_back(RankedOption{&o, declaration_gain, utility + c.score / 16, position});
  }
  // Few of the ranked are taken before the next ranking: a heap hands them
  // out in the order a full sort would, as the order is total.
  std::make_heap(ranked.begin(), ranked.end(), RankedAfter);
}

Status Compilation::Choose() {
  size_t live = options_.size();
  // Values change only when an option is admitted: a refused option leaves
  // the selection as it was. So the options are ranked once per admission,
  // and each refusal just takes the next in rank; the first option of the
  // best rank in list order is what a scan of every option would choose.
  std::vector<RankedOption> ranked;
  bool stale = true;
  while (selection_.block_count() < request_.max_blocks && live > 0) {
    if (stale) {
      RankOptions(ranked);
      stale = false;
    }
    if (ranked.empty()) break;
    std::pop_heap(ranked.begin(), ranked.end(), RankedAfter);
    RootOption& best = *ranked.back().option;
    ranked.pop_back();
    best.gone = true;
    --live;
    auto outcome = TryOption(best);
    if (!outcome) return outcome.error();
    stale = *outcome == Outcome::kAdmitted;
  }
  return Ok();
}

Result<Compilation::Outcome> Compilation::TryOption(RootOption& o) {
  if (o.anchor) {
    auto block = QueryWindowBlock(*o.closure.front(), terms_);
    if (!block) return block.error();
    o.window = std::move(*block);
  }
  // The blocks of closure documents already selected are dropped; block k of
  // an option cites closure document k alone.
  std::vector<PendingBlock> pending;
  for (const DocumentNode* d : o.closure) {
    if (!selection_.Selected(d)) pending.push_back(PendingBlock{d, o.anchor ? &o.window : nullptr});
  }
  std::optional<std::string> trial = selection_.RenderWith(pending, request_.max_blocks);
  if (!trial || Count(*trial) > budget_) {
    ++budget_rejected_roots_;
    return Outcome::kRefused;
  }
  if (steps_) RecordStep(o);
  for (const PendingBlock& p : pending) {
    if (o.anchor) {
      selection_.Merge(std::move(o.window), *p.node);
      continue;
    }
    auto block = FullDocumentBlock(*p.node);
    if (!block) return block.error();
    selection_.Merge(std::move(*block), *p.node);
  }
  for (const DocumentNode* d : o.closure) selection_.Select(d);
  selection_.UpdateEvidence();
  return Outcome::kAdmitted;
}

void Compilation::RecordStep(const RootOption& o) {
  const Candidate& c = *o.candidate;
  SelectionStep step;
  step.root_id = std::string(c.node->id());
  for (const DocumentNode* d : o.closure) {
    if (!selection_.Selected(d)) step.added_ids.emplace_back(d->id());
  }
  if (terms_.TermsOf(*c.node) != 0) step.signals.push_back(SelectionSignal::kLexicalMatch);
  if (c.declaration_matches > 0) step.signals.push_back(SelectionSignal::kDeclarationMatch);
  if (c.semantic) step.signals.push_back(SelectionSignal::kSemanticCandidate);
  if (c.depth > 0) step.signals.push_back(SelectionSignal::kGraphExpansion);
  steps_->push_back(std::move(step));
}

// --- Counters and seal -----------------------------------------------------------------

Result<SealedSnapshot> Compilation::Seal() {
  SelectionStats s;
  s.documents = eligible_.count();
  s.lexical_matches = candidates_.lexical_matches();
  s.candidates = options_.size() + limit_rejected_roots_ + unavailable_roots_;
  s.selected_blocks = selection_.block_count();
  s.selected_sources = selection_.selected_count();
  s.query_terms = terms_.size();
  s.covered_terms = selection_.covered_terms();
  // The seal's check counts the same text: it takes the hit on this entry.
  TokenCacheEntry counted;
  s.rendered_tokens = lines_.CountJoinedLines(selection_.Render(), &counted);
  s.available_tokens = budget_;
  s.unavailable_roots = unavailable_roots_;
  s.limit_rejected_roots = limit_rejected_roots_;
  s.budget_rejected_roots = budget_rejected_roots_;
  return SealContextSnapshot(std::string(graph_.name()), request_.policy_revision, std::string(kTokenizerId),
                             graph_.revision(), selection_.TakeBlocks(), s, lines_, counted);
}

}  // namespace

namespace {

Result<SealedSnapshot> CompileWith(const ContextGraph& graph, const ContextRequest& request,
                                   const ResolvedAllowed* resolved, LineCounter& lines, StepCollector* steps) {
  auto checked = CheckContextRequest(request);
  if (!checked) return checked.error();
  // The query terms view the checked request's texts, which outlive the run.
  Compilation compilation(graph, request, *checked, resolved, lines, steps);
  return compilation.Run();
}

}  // namespace

Result<SealedSnapshot> CompileSealedContext(const ContextGraph& graph, const ContextRequest& request,
                                            LineCounter& lines, StepCollector* steps) {
  return CompileWith(graph, request, nullptr, lines, steps);
}

Result<SealedSnapshot> CompileSealedContext(const ContextGraph& graph, const ContextRequest& request,
                                            const ResolvedAllowed& allowed, LineCounter& lines,
                                            StepCollector* steps) {
  if (allowed.slots.size() != graph.slot_count()) return WorkerError::kIntegrity;
  return CompileWith(graph, request, &allowed, lines, steps);
}

Result<ContextSnapshot> CompileContext(const ContextGraph& graph, const ContextRequest& request,
                                       LineCounter& lines, StepCollector* steps) {
  auto sealed = CompileSealedContext(graph, request, lines, steps);
  if (!sealed) return sealed.error();
  return std::move(sealed->snapshot);
}

}  // namespace morix
