// Compilation, in its order: request checks, eligible documents, lexical
// ranking with semantic bonuses, candidate order and cap, breadth-first
// expansion along links, required roots, one root option per remaining
// candidate, the greedy choice by value per token, counters and seal.
//
// Query-term sets are bit masks: a request has at most 64 query terms, held
// in byte order, so bit i stands for the i-th term.
#include "select/compile.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "common/json_writer.h"
#include "graph/document.h"
#include "graph/graph.h"
#include "graph/terms.h"
#include "select/request.h"
#include "select/snapshot.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

using Mask = uint64_t;
// Value times tokens can pass 64 bits; products are compared exactly.
__extension__ typedef unsigned __int128 Wide;

struct QueryTerm {
  std::string_view text;
  TermId id = kNoTerm;  // kNoTerm: no document of the graph holds it
  uint64_t weight = 0;  // the term weight; meaningful when id != kNoTerm
};

struct Candidate {
  const DocumentNode* node = nullptr;
  uint64_t score = 0;
  uint64_t depth = 0;
  uint64_t declaration_matches = 0;
  bool semantic = false;
};

// Candidate order: declaration matches descending, score descending, id
// ascending by bytes. Ids are unique, so the order is total.
bool CandidateBefore(const Candidate& a, const Candidate& b) {
  if (a.declaration_matches != b.declaration_matches) return a.declaration_matches > b.declaration_matches;
  if (a.score != b.score) return a.score > b.score;
  return a.node->id() < b.node->id();
}

bool IdLess(const DocumentNode* a, const DocumentNode* b) { return a->id() < b->id(); }

// The sources and text digests counted for one query term. The gain test
// only looks while fewer than evidence_per_term (at most 4) are counted, so
// linear scans are cheap.
struct TermEvidence {
  std::vector<std::string_view> sources;
  std::vector<std::string_view> text_digests;

  bool Seen(const DocumentNode& d) const {
    return std::find(sources.begin(), sources.end(), d.source()) != sources.end() ||
           std::find(text_digests.begin(), text_digests.end(), d.text_digest()) != text_digests.end();
  }
};

// A candidate root with its evidence. Full-document blocks are built only
// when the option is admitted; until then their lines are rendered straight
// from the nodes.
struct RootOption {
  const Candidate* candidate = nullptr;
  std::vector<const DocumentNode*> closure;  // ascending ids
  bool anchor = false;                       // the root's block holds query windows
  EvidenceBlock window;                      // that block, when anchor
  uint64_t tokens = 1;
  std::vector<Mask> covered;  // per closure document
  // (closure position, term bit) for every term a closure document declares
  // and its block covers.
  std::vector<std::pair<uint32_t, uint32_t>> declared;
  bool gone = false;
};

class Compiler {
 public:
  Compiler(const ContextGraph& g, const ContextRequest& r, LineCounter& lines, StepCollector* steps)
      : g_(g), r_(r), lines_(lines), steps_(steps) {}

  Result<ContextSnapshot> Run();

 private:
  // --- request and documents ---
  bool Allowed(std::string_view id) const {
    return !r_.allowed || std::binary_search(r_.allowed->begin(), r_.allowed->end(), id);
  }
  bool AllowedSlot(uint64_t slot) const { return !r_.allowed || allowed_slots_[slot] != 0; }
  void CountEligible();
  void Rank();
  void OrderAndCap();
  void Expand();
  Status SelectRequired();
  Status BuildOptions();
  Status Choose();
  Result<ContextSnapshot> Seal();

  // --- evidence ---
  Result<std::vector<const DocumentNode*>> Closure(std::string_view root) const;
  Result<EvidenceBlock> FullBlock(const DocumentNode& d) const;
  Result<EvidenceBlock> WindowBlock(const DocumentNode& d) const;
  Mask TermsOf(const DocumentNode& d) const;
  Mask DeclaredTerms(const DocumentNode& d) const;
  Mask CitationCoverage(const DocumentNode& d, const Citation& c, std::string_view block_text) const;
  uint64_t WeightOrDefault(uint32_t bit) const {
    return terms_[bit].id != kNoTerm ? terms_[bit].weight : 1000;
  }

  // --- the selection ---
  bool Selected(const DocumentNode* d) const { return selected_[d->index()] != 0; }
  void MarkSelected(const DocumentNode* d) {
    if (!selected_[d->index()]) {
      selected_[d->index()] = 1;
      ++selected_count_;
    }
  }
  // Folds `block` into the selection (or appends it), keeping lines and
  // coverage current. Returns the new (document, term) coverage pairs.
  // `block` cites `d` alone.
  void MergeIntoSelection(EvidenceBlock block, const DocumentNode* d,
                          std::vector<std::pair<const DocumentNode*, Mask>>& gained);
  // The line a full-document block of `d` renders to, without building it.
  static void AppendFullLine(std::string& out, const DocumentNode& d);
  // The line of a block of `text` whose citations are `sorted` (ascending,
  // no repeats) with `extra` merged in, without building the block.
  static void AppendMergedLine(std::string& out, std::string_view text, const std::vector<Citation>& sorted,
                               std::vector<Citation> extra);
  static Citation FullCitation(const DocumentNode& d);
  void UpdateEvidence(std::vector<std::pair<const DocumentNode*, Mask>>& gained);
  // Renders again the lines of blocks that folds changed since.
  void RefreshLines();
  std::string RenderSelection();
  uint64_t Count(std::string_view text) { return lines_.CountJoinedLines(text); }

  const ContextGraph& g_;
  const ContextRequest& r_;
  LineCounter& lines_;
  StepCollector* steps_;

  uint64_t budget_ = 0;
  std::vector<QueryTerm> terms_;
  int omitted_bit_ = -1;  // the bit of the query term "omitted", if any
  std::vector<uint8_t> allowed_slots_;
  std::vector<uint8_t> semantic_slots_;
  uint64_t eligible_ = 0;
  uint64_t lexical_matches_ = 0;
  std::vector<Candidate> candidates_;

  std::vector<uint8_t> selected_;  // per slot
  uint64_t selected_count_ = 0;
  // A deque keeps each block (and the text the index views) in place.
  std::deque<EvidenceBlock> blocks_;
  std::vector<std::string> block_lines_;                     // rendered line per block
  std::vector<size_t> stale_lines_;                          // blocks folded into since rendered
  std::vector<uint8_t> stale_;                               // per block
  std::unordered_map<std::string_view, size_t> block_index_;  // text -> block
  std::unordered_map<uint64_t, Mask> coverage_;              // slot -> covered terms
  Mask satisfied_ = 0;
  std::vector<TermEvidence> evidence_;  // per query term

  std::vector<RootOption> options_;
  uint64_t unavailable_roots_ = 0;
  uint64_t limit_rejected_roots_ = 0;
  uint64_t budget_rejected_roots_ = 0;
};

// --- Steps 2 to 5 ---------------------------------------------------------------

void Compiler::CountEligible() {
  size_t slots = g_.slot_count();
  if (!r_.allowed) {
    eligible_ = g_.document_count();
    return;
  }
  allowed_slots_.assign(slots, 0);
  for (const std::string& id : *r_.allowed) {
    if (const DocumentNode* d = g_.Find(id)) {
      allowed_slots_[d->index()] = 1;
      ++eligible_;
    }
  }
}

void Compiler::Rank() {
  const size_t slots = g_.slot_count();
  std::vector<uint64_t> scores(slots, 0);
  std::vector<uint64_t> touched;
  auto add = [&](uint64_t slot, uint64_t amount) {
    if (scores[slot] == 0) touched.push_back(slot);
    scores[slot] += amount;
  };
  for (QueryTerm& t : terms_) {
    if (t.id == kNoTerm) continue;
    std::span<const Posting> postings = g_.Postings(t.id);
    uint64_t df = 0;
    if (!r_.allowed) {
      df = postings.size();
    } else {
      for (const Posting& p : postings) df += allowed_slots_[p.slot()];
    }
    t.weight = std::min<uint64_t>(1000 * eligible_ / (df + 1), 100000) + 1000;
    for (const Posting& p : postings) {
      if (AllowedSlot(p.slot())) add(p.slot(), t.weight * (p.weight() + 3u));
    }
  }
  lexical_matches_ = touched.size();
  semantic_slots_.assign(slots, 0);
  for (size_t i = 0; i < r_.semantic_candidates.size(); ++i) {
    const DocumentNode* d = g_.Find(r_.semantic_candidates[i]);
    if (d) semantic_slots_[d->index()] = 1;
    if (d && AllowedSlot(d->index())) add(d->index(), 600000 / (i + 60));
  }
  candidates_.reserve(touched.size());
  for (uint64_t slot : touched) {
    const DocumentNode* d = g_.NodeAt(slot);
    if (!d) continue;  // scored slots are occupied
    Candidate c;
    c.node = d;
    c.score = scores[slot];
    c.declaration_matches = static_cast<uint64_t>(__builtin_popcountll(DeclaredTerms(*d)));
    c.semantic = semantic_slots_[slot] != 0;
    candidates_.push_back(c);
  }
}

void Compiler::OrderAndCap() {
  uint64_t cap = r_.graph_depth == 0 ? r_.max_candidates : r_.max_candidates - r_.max_candidates / 2;
  if (candidates_.size() > cap) {
    std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<ptrdiff_t>(cap), candidates_.end(),
                     CandidateBefore);
    candidates_.resize(cap);
  }
  std::sort(candidates_.begin(), candidates_.end(), CandidateBefore);
}

void Compiler::Expand() {
  if (r_.graph_depth == 0 || g_.edges_empty()) return;
  std::vector<uint8_t> seen(g_.slot_count(), 0);
  struct Entry {
    const DocumentNode* node;
    uint64_t score;
    uint64_t depth;
  };
  std::vector<Entry> queue;
  for (const Candidate& c : candidates_) {
    seen[c.node->index()] = 1;
    queue.push_back({c.node, c.score, 0});
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    Entry e = queue[head];
    if (e.depth >= r_.graph_depth || candidates_.size() >= r_.max_candidates) continue;
    for (const Edge& link : g_.LinksFrom(e.node->id())) {
      if (candidates_.size() >= r_.max_candidates) break;
      if (!Allowed(link.target)) continue;
      const DocumentNode* t = g_.Find(link.target);
      if (!t || seen[t->index()]) continue;
      seen[t->index()] = 1;
      Candidate c;
      c.node = t;
      c.score = link.kind == EdgeKind::kRelated ? e.score >> 2 : e.score >> 1;
      c.depth = e.depth + 1;
      c.declaration_matches = static_cast<uint64_t>(__builtin_popcountll(DeclaredTerms(*t)));
      candidates_.push_back(c);
      queue.push_back({t, c.score, c.depth});
    }
  }
}

// --- Evidence -------------------------------------------------------------------

Result<std::vector<const DocumentNode*>> Compiler::Closure(std::string_view root) const {
  // Most roots follow no requires or contradicts link: their closure is the
  // root alone, found without a visited set.
  const DocumentNode* first = g_.Find(root);
  if (first) {
    bool follows = false;
    for (const Edge& link : g_.LinksFrom(first->id())) {
      if (link.kind == EdgeKind::kRequires || link.kind == EdgeKind::kContradicts) {
        follows = true;
        break;
      }
    }
    if (!follows) {
      if (!AllowedSlot(first->index())) return WorkerError::kRequiredUnavailable;
      return std::vector<const DocumentNode*>{first};
    }
  }
  std::unordered_set<std::string_view> visited;
  std::vector<const DocumentNode*> out;
  std::vector<std::string_view> stack{root};
  while (!stack.empty()) {
    std::string_view id = stack.back();
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    if (visited.size() > r_.max_candidates) return WorkerError::kLimitExceeded;
    const DocumentNode* d = g_.Find(id);
    if (!d || !AllowedSlot(d->index())) return WorkerError::kRequiredUnavailable;
    out.push_back(d);
    for (const Edge& link : g_.LinksFrom(d->id())) {
      if (link.kind == EdgeKind::kRequires || link.kind == EdgeKind::kContradicts) stack.push_back(link.target);
    }
  }
  std::sort(out.begin(), out.end(), IdLess);
  return out;
}

Mask Compiler::TermsOf(const DocumentNode& d) const {
  Mask m = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i].id != kNoTerm && d.HasTerm(terms_[i].id)) m |= Mask{1} << i;
  }
  return m;
}

Mask Compiler::DeclaredTerms(const DocumentNode& d) const {
  if (d.declarations().empty()) return 0;
  Mask m = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (d.Declares(terms_[i].text)) m |= Mask{1} << i;
  }
  return m;
}

Mask Compiler::CitationCoverage(const DocumentNode& d, const Citation& c, std::string_view block_text) const {
  Mask m = 0;
  const uint64_t lo = c.start_line - d.start_line();
  const uint64_t hi = c.end_line - d.start_line();
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i].id == kNoTerm) continue;
    std::optional<TermOccurrence> occ = d.FindTerm(terms_[i].id);
    if (!occ) continue;
    if (occ->in_source) {
      m |= Mask{1} << i;
      continue;
    }
    std::optional<uint64_t> first = occ->lines.FirstAtLeast(lo);
    if (first && *first <= hi) m |= Mask{1} << i;
  }
  if (omitted_bit_ >= 0 && !(m & (Mask{1} << omitted_bit_)) &&
      block_text.find(kOmissionMarker) != std::string_view::npos) {
    m |= Mask{1} << omitted_bit_;
  }
  return m;
}

Citation Compiler::FullCitation(const DocumentNode& d) {
  Citation c;
  c.node_id = std::string(d.id());
  c.source = std::string(d.source());
  c.document_digest = std::string(d.digest());
  c.start_line = d.start_line();
  c.end_line = d.start_line() + CountLines(d.text()) - 1;
  return c;
}

Result<EvidenceBlock> Compiler::FullBlock(const DocumentNode& d) const {
  std::vector<Citation> cites;
  cites.push_back(FullCitation(d));
  return NewEvidenceBlock(std::string(d.text()), std::move(cites));
}

// One entry of a rendered line's `sources`: [node_id,source,start,end].
void AppendSource(std::string& out, std::string_view id, std::string_view source, uint64_t start, uint64_t end) {
  out.push_back('[');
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

void Compiler::AppendFullLine(std::string& out, const DocumentNode& d) {
  out.append("{\"sources\":[");
  AppendSource(out, d.id(), d.source(), d.start_line(), d.start_line() + CountLines(d.text()) - 1);
  out.append("],\"text\":");
  AppendJsonString(out, d.text());
  out.push_back('}');
}

void Compiler::AppendMergedLine(std::string& out, std::string_view text, const std::vector<Citation>& sorted,
                                std::vector<Citation> extra) {
  // The added citations are sorted on their own and walked beside the
  // block's, which are in order already: a block that many documents fold
  // into is neither copied nor sorted again for each trial.
  std::sort(extra.begin(), extra.end(), CitationLess);
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  out.append("{\"sources\":[");
  size_t i = 0;
  size_t j = 0;
  bool first = true;
  auto put = [&](const Citation& c) {
    if (!first) out.push_back(',');
    first = false;
    AppendSource(out, c);
  };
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
        put(sorted[i++]);
        ++j;
      }
    }
  }
  out.append("],\"text\":");
  AppendJsonString(out, text);
  out.push_back('}');
}

Result<EvidenceBlock> Compiler::WindowBlock(const DocumentNode& d) const {
  std::vector<std::string_view> contents = LineContents(d.text());
  const uint64_t n = contents.size();
  std::vector<uint64_t> occurrences;
  for (const QueryTerm& t : terms_) {
    if (t.id == kNoTerm) continue;
    std::optional<TermOccurrence> occ = d.FindTerm(t.id);
    if (!occ) continue;
    for (uint64_t line : occ->lines) occurrences.push_back(line);
  }
  std::sort(occurrences.begin(), occurrences.end());
  occurrences.erase(std::unique(occurrences.begin(), occurrences.end()), occurrences.end());
  std::vector<std::pair<uint64_t, uint64_t>> windows;  // [first, end)
  for (uint64_t line : occurrences) {
    uint64_t first = line == 0 ? 0 : line - 1;
    uint64_t end = std::min(line + 2, n);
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

// --- The selection -----------------------------------------------------------------

void Compiler::MergeIntoSelection(EvidenceBlock block, const DocumentNode* d,
                                  std::vector<std::pair<const DocumentNode*, Mask>>& gained) {
  auto note_coverage = [&](const EvidenceBlock& b, const Citation& c) {
    Mask m = CitationCoverage(*d, c, b.text);
    Mask& have = coverage_[d->index()];
    Mask fresh = m & ~have;
    have |= m;
    if (fresh) gained.emplace_back(d, fresh);
    // A term is satisfied once a selected document that declares it covers it.
    satisfied_ |= have & DeclaredTerms(*d);
  };
  auto it = block_index_.find(block.text);
  if (it != block_index_.end()) {
    EvidenceBlock& target = blocks_[it->second];
    for (const Citation& c : block.citations) note_coverage(target, c);
    // Both lists are sorted and free of repeats (built blocks, earlier folds).
    const auto mid = static_cast<ptrdiff_t>(target.citations.size());
    target.citations.insert(target.citations.end(), std::make_move_iterator(block.citations.begin()),
                            std::make_move_iterator(block.citations.end()));
    std::inplace_merge(target.citations.begin(), target.citations.begin() + mid, target.citations.end(),
                       CitationLess);
    target.citations.erase(std::unique(target.citations.begin(), target.citations.end()), target.citations.end());
    // One document after another may fold into the same block; its line is
    // rendered once they all have.
    if (!stale_[it->second]) {
      stale_[it->second] = 1;
      stale_lines_.push_back(it->second);
    }
    return;
  }
  for (const Citation& c : block.citations) note_coverage(block, c);
  blocks_.push_back(std::move(block));
  block_lines_.emplace_back();
  stale_.push_back(0);
  AppendEvidenceLine(block_lines_.back(), blocks_.back());
  block_index_.emplace(blocks_.back().text, blocks_.size() - 1);
}

void Compiler::UpdateEvidence(std::vector<std::pair<const DocumentNode*, Mask>>& gained) {
  // Only (document, term) pairs new to the coverage can change the record;
  // they are met in ascending id order, then term order.
  std::sort(gained.begin(), gained.end(), [](const auto& a, const auto& b) { return IdLess(a.first, b.first); });
  for (size_t i = 0; i < gained.size();) {
    const DocumentNode* d = gained[i].first;
    Mask m = 0;
    for (; i < gained.size() && gained[i].first == d; ++i) m |= gained[i].second;
    for (size_t t = 0; t < terms_.size(); ++t) {
      if (!(m & (Mask{1} << t))) continue;
      TermEvidence& e = evidence_[t];
      if (e.Seen(*d)) continue;
      e.sources.push_back(d->source());
      e.text_digests.push_back(d->text_digest());
    }
  }
  gained.clear();
}

void Compiler::RefreshLines() {
  for (size_t i : stale_lines_) {
    block_lines_[i].clear();
    AppendEvidenceLine(block_lines_[i], blocks_[i]);
    stale_[i] = 0;
  }
  stale_lines_.clear();
}

std::string Compiler::RenderSelection() {
  RefreshLines();
  size_t total = 0;
  for (const std::string& l : block_lines_) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < block_lines_.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(block_lines_[i]);
  }
  return out;
}

// --- Step 6 -------------------------------------------------------------------------

Status Compiler::SelectRequired() {
  std::vector<std::pair<const DocumentNode*, Mask>> gained;
  for (const std::string& root : r_.required) {
    auto closure = Closure(root);
    if (!closure) return closure.error();
    uint64_t fresh = 0;
    for (const DocumentNode* d : *closure) fresh += Selected(d) ? 0 : 1;
    if (selected_count_ + fresh > r_.max_candidates) return WorkerError::kLimitExceeded;
    SelectionStep step;
    for (const DocumentNode* d : *closure) {
      if (Selected(d)) continue;
      auto block = FullBlock(*d);
      if (!block) return block.error();
      MergeIntoSelection(std::move(*block), d, gained);
      step.added_ids.emplace_back(d->id());
    }
    if (steps_ && !step.added_ids.empty()) {
      step.root_id = root;
      step.signals.push_back(SelectionSignal::kRequired);
      steps_->push_back(std::move(step));
    }
    for (const DocumentNode* d : *closure) MarkSelected(d);
    if (blocks_.size() > r_.max_blocks) return WorkerError::kBudgetUnsatisfiable;
  }
  if (Count(RenderSelection()) > budget_) return WorkerError::kBudgetUnsatisfiable;
  UpdateEvidence(gained);
  return Ok();
}

// --- Step 7 -------------------------------------------------------------------------

Status Compiler::BuildOptions() {
  const bool windows = r_.excerpt_mode == ExcerptMode::kQueryWindows;
  // Whether a document takes part in a requires or contradicts link whose
  // origin is allowed (links outlive documents, so ends need not be stored).
  auto linked = [&](const DocumentNode* d) {
    if (std::binary_search(r_.required.begin(), r_.required.end(), d->id())) return true;
    if (Allowed(d->id())) {
      for (const Edge& link : g_.LinksFrom(d->id())) {
        if (link.kind == EdgeKind::kRequires || link.kind == EdgeKind::kContradicts) return true;
      }
    }
    for (const Edge& back : g_.ClosureLinksTo(d->id())) {
      if ((back.kind == EdgeKind::kRequires || back.kind == EdgeKind::kContradicts) && Allowed(back.target)) {
        return true;
      }
    }
    return false;
  };
  std::string rendered;
  for (const Candidate& c : candidates_) {
    if (Selected(c.node)) continue;
    auto closure = Closure(c.node->id());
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
    o.anchor = windows && o.closure.size() == 1 && !linked(c.node);
    rendered.clear();
    for (const DocumentNode* d : o.closure) {
      if (!rendered.empty()) rendered.push_back('\n');  // lines are never empty
      if (o.anchor) {
        auto block = WindowBlock(*d);
        if (!block) return block.error();
        o.window = std::move(*block);
        AppendEvidenceLine(rendered, o.window);
      } else {
        // What building the full block would refuse; the graph's own rules
        // hold the citation's fields valid.
        if (d->text().size() > kMaxBlockTextBytes) return WorkerError::kIntegrity;
        AppendFullLine(rendered, *d);
      }
    }
    o.tokens = std::max<uint64_t>(1, Count(rendered));
    for (size_t k = 0; k < o.closure.size(); ++k) {
      const DocumentNode& d = *o.closure[k];
      Mask m = 0;
      if (o.anchor) {
        for (const Citation& cite : o.window.citations) m |= CitationCoverage(d, cite, o.window.text);
      } else {
        m = TermsOf(d);
      }
      o.covered.push_back(m);
      Mask declared = DeclaredTerms(d) & m;
      for (uint32_t t = 0; t < terms_.size(); ++t) {
        if (declared & (Mask{1} << t)) o.declared.emplace_back(static_cast<uint32_t>(k), t);
      }
    }
    options_.push_back(std::move(o));
  }
  return Ok();
}

// --- Step 8 -------------------------------------------------------------------------

Status Compiler::Choose() {
  std::vector<std::pair<const DocumentNode*, Mask>> gained;
  size_t live = options_.size();
  // Values change only when an option is admitted: a refused option leaves
  // the selection as it was. So the options are ranked once per admission,
  // and each refusal just takes the next in rank; the first option of the
  // best rank in list order is what a scan of every option would choose.
  struct Ranked {
    RootOption* option;
    uint64_t decl;
    uint64_t value;
    size_t position;
  };
  auto before = [](const Ranked& a, const Ranked& b) {
    if ((a.decl != 0) != (b.decl != 0)) return a.decl != 0;
    Wide lhs = static_cast<Wide>(a.value) * b.option->tokens;
    Wide rhs = static_cast<Wide>(b.value) * a.option->tokens;
    if (lhs != rhs) return lhs > rhs;
    return a.position < b.position;
  };
  std::vector<Ranked> ranked;
  size_t next = 0;
  bool stale = true;
  while (blocks_.size() < r_.max_blocks && live > 0) {
    if (stale) {
      ranked.clear();
      next = 0;
      stale = false;
      for (size_t position = 0; position < options_.size(); ++position) {
        RootOption& o = options_[position];
        if (o.gone) continue;
        bool all_selected = true;
        for (const DocumentNode* d : o.closure) {
          if (!Selected(d)) {
            all_selected = false;
            break;
          }
        }
        if (all_selected) continue;
        uint64_t decl = 0;
        for (auto [k, t] : o.declared) {
          if (!(satisfied_ & (Mask{1} << t))) decl += 20 * WeightOrDefault(t);
        }
        uint64_t ev = 0;
        for (uint32_t t = 0; t < terms_.size(); ++t) {
          if (terms_[t].id == kNoTerm) continue;
          const TermEvidence& e = evidence_[t];
          uint64_t count = e.sources.size();
          if (count >= r_.evidence_per_term) continue;
          for (size_t k = 0; k < o.closure.size(); ++k) {
            if (!(o.covered[k] & (Mask{1} << t))) continue;
            if (e.Seen(*o.closure[k])) continue;
            ev += 10 * terms_[t].weight / (count + 1);
            break;
          }
        }
        const Candidate& c = *o.candidate;
        uint64_t utility = decl + ev + ((c.depth > 0 || c.semantic) ? c.score / 2 : 0);
        if (utility == 0) continue;
        ranked.push_back(Ranked{&o, decl, utility + c.score / 16, position});
      }
      std::sort(ranked.begin(), ranked.end(), before);
    }
    if (next == ranked.size()) break;
    RootOption* best = ranked[next++].option;
    best->gone = true;
    --live;

    // The trial: the selection with the option's new blocks merged in. Block
    // k of an option cites closure document k alone.
    RootOption& o = *best;
    auto text_of = [&](size_t k) -> std::string_view { return o.anchor ? o.window.text : o.closure[k]->text(); };
    auto citations_of = [&](size_t k) {
      return o.anchor ? o.window.citations : std::vector<Citation>{FullCitation(*o.closure[k])};
    };
    std::vector<size_t> kept;
    for (size_t k = 0; k < o.closure.size(); ++k) {
      if (!Selected(o.closure[k])) kept.push_back(k);
    }
    // Each kept block folds into the selection's block of equal text, or is
    // appended (and later kept blocks of equal text fold into it). Texts are
    // found by hash: a closure may hold thousands of long, similar texts.
    std::vector<std::pair<size_t, std::vector<Citation>>> folds;  // block index, added citations
    std::unordered_map<size_t, size_t> fold_of;                    // block index -> entry of folds
    std::vector<size_t> appended;                                  // option block positions
    std::vector<std::vector<Citation>> appended_extra;
    std::unordered_map<std::string_view, size_t> appended_of;  // text -> entry of appended
    for (size_t k : kept) {
      std::string_view text = text_of(k);
      if (auto it = block_index_.find(text); it != block_index_.end()) {
        std::vector<Citation> add = citations_of(k);
        auto [f, fresh] = fold_of.try_emplace(it->second, folds.size());
        if (fresh) {
          folds.emplace_back(it->second, std::move(add));
        } else {
          std::vector<Citation>& to = folds[f->second].second;
          to.insert(to.end(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
        }
        continue;
      }
      auto [a, fresh] = appended_of.try_emplace(text, appended.size());
      if (fresh) {
        appended.push_back(k);
        appended_extra.emplace_back();
      } else {
        std::vector<Citation> add = citations_of(k);
        std::vector<Citation>& to = appended_extra[a->second];
        to.insert(to.end(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
      }
    }
    if (blocks_.size() + appended.size() > r_.max_blocks) {
      ++budget_rejected_roots_;
      continue;
    }
    RefreshLines();
    std::string trial;
    std::sort(folds.begin(), folds.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0, f = 0; i < blocks_.size(); ++i) {
      if (i) trial.push_back('\n');
      if (f < folds.size() && folds[f].first == i) {
        AppendMergedLine(trial, blocks_[i].text, blocks_[i].citations, std::move(folds[f].second));
        ++f;
      } else {
        trial.append(block_lines_[i]);
      }
    }
    for (size_t a = 0; a < appended.size(); ++a) {
      size_t k = appended[a];
      if (!trial.empty()) trial.push_back('\n');
      if (!appended_extra[a].empty()) {
        AppendMergedLine(trial, text_of(k), citations_of(k), std::move(appended_extra[a]));
      } else if (o.anchor) {
        AppendEvidenceLine(trial, o.window);
      } else {
        AppendFullLine(trial, *o.closure[k]);
      }
    }
    if (Count(trial) > budget_) {
      ++budget_rejected_roots_;
      continue;
    }
    // Admit.
    if (steps_) {
      SelectionStep step;
      step.root_id = std::string(o.candidate->node->id());
      for (const DocumentNode* d : o.closure) {
        if (!Selected(d)) step.added_ids.emplace_back(d->id());
      }
      const Candidate& c = *o.candidate;
      if (TermsOf(*c.node) != 0) step.signals.push_back(SelectionSignal::kLexicalMatch);
      if (c.declaration_matches > 0) step.signals.push_back(SelectionSignal::kDeclarationMatch);
      if (c.semantic) step.signals.push_back(SelectionSignal::kSemanticCandidate);
      if (c.depth > 0) step.signals.push_back(SelectionSignal::kGraphExpansion);
      steps_->push_back(std::move(step));
    }
    for (size_t k : kept) {
      if (o.anchor) {
        MergeIntoSelection(std::move(o.window), o.closure[k], gained);
        continue;
      }
      auto block = FullBlock(*o.closure[k]);
      if (!block) return block.error();
      MergeIntoSelection(std::move(*block), o.closure[k], gained);
    }
    for (const DocumentNode* d : best->closure) MarkSelected(d);
    UpdateEvidence(gained);
    stale = true;
  }
  return Ok();
}

// --- Step 9 -------------------------------------------------------------------------

Result<ContextSnapshot> Compiler::Seal() {
  SelectionStats s;
  s.documents = eligible_;
  s.lexical_matches = lexical_matches_;
  s.candidates = options_.size() + limit_rejected_roots_ + unavailable_roots_;
  s.selected_blocks = blocks_.size();
  s.selected_sources = selected_count_;
  s.query_terms = terms_.size();
  uint64_t covered = 0;
  for (const TermEvidence& e : evidence_) covered += e.sources.empty() ? 0 : 1;
  s.covered_terms = covered;
  s.rendered_tokens = Count(RenderSelection());
  s.available_tokens = budget_;
  s.unavailable_roots = unavailable_roots_;
  s.limit_rejected_roots = limit_rejected_roots_;
  s.budget_rejected_roots = budget_rejected_roots_;
  std::vector<EvidenceBlock> blocks(std::make_move_iterator(blocks_.begin()),
                                    std::make_move_iterator(blocks_.end()));
  auto snapshot = NewContextSnapshot(std::string(g_.name()), r_.policy_revision, std::string(kTokenizerId),
                                     g_.revision(), std::move(blocks), s);
  if (!snapshot) return snapshot.error();
  MORIX_TRY(VerifySnapshot(*snapshot, lines_));
  return snapshot;
}

Result<ContextSnapshot> Compiler::Run() {
  auto checked = CheckContextRequest(r_);
  if (!checked) return checked.error();
  budget_ = checked->budget;
  for (const std::string& t : checked->query_terms) {
    QueryTerm q;
    q.text = t;
    q.id = g_.FindTerm(t);
    if (t == "omitted") omitted_bit_ = static_cast<int>(terms_.size());
    terms_.push_back(q);
  }
  evidence_.resize(terms_.size());
  selected_.assign(g_.slot_count(), 0);
  CountEligible();
  Rank();
  OrderAndCap();
  Expand();
  MORIX_TRY(SelectRequired());
  MORIX_TRY(BuildOptions());
  MORIX_TRY(Choose());
  return Seal();
}

}  // namespace

Result<ContextSnapshot> CompileContext(const ContextGraph& graph, const ContextRequest& request,
                                       LineCounter& lines, StepCollector* steps) {
  // The query term texts live in the checked request, which Run keeps alive.
  Compiler compiler(graph, request, lines, steps);
  return compiler.Run();
}

}  // namespace morix
