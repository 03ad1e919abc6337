// Compilation checked against a plain reference: a literal, slow rendering
// of the selection (ordered maps, coverage and evidence recomputed from the
// whole selection, every block built and merged as a list) run beside the
// real one on many small random graphs, plus cases worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/rules.h"
#include "graph/graph.h"
#include "graph/graph_fixture.h"
#include "graph/terms.h"
#include "select/compile.h"
#include "select/request.h"
#include "select/snapshot.h"
#include "select/snapshot_fixtures.h"
#include "tokenizer/token_cache.h"

namespace morix {
namespace {

// Passes every count through and remembers the text of each call, so that
// the exact sequence of counts a compilation makes can be compared.
class RecordingCache : public testing::PlainCountingCache {
 public:
  using PlainCountingCache::PlainCountingCache;
  // Records before forwarding, so the list holds the calls in the order they were made, cache hits
  // included. The view is copied into a string because its buffer may be gone when the test
  // compares.
  uint64_t Count(std::string_view text) override {
    texts.emplace_back(text);
    return PlainCountingCache::Count(text);
  }
  // Logged whether or not the cache ends up calling compute, so a hit and a miss leave the same
  // trace.
  uint64_t CountWith(std::string_view text, const std::function<uint64_t()>& compute) override {
    texts.emplace_back(text);
    return PlainCountingCache::CountWith(text, compute);
  }

  // Repeated texts stay in the list, since the number of counts is compared as well as their
  // order. The fixture's Compile clears it.
  std::vector<std::string> texts;
};

std::unique_ptr<RecordingCache> MakeRecordingCache() {
  auto inner = TokenCountCache::Create(4096, 16 << 20);
  EXPECT_TRUE(inner);
  return std::make_unique<RecordingCache>(std::move(*inner));
}

// ---------------------------------------------------------------------------
// The reference selection, plain on purpose: no masks, no incremental
// coverage, no cached lines.
namespace ref {

// Holds the product of two 64-bit numbers without overflow, which the value-per-token comparison
// needs. The __extension__ keyword keeps pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 Wide;

// Spelled out here instead of reusing kOmissionMarker, so a change to that constant shows up as a
// difference between the two selections.
const std::string kMarker = "\n[\xE2\x80\xA6 omitted \xE2\x80\xA6]\n";

// A document that may become a root. Depth is 0 for ranked documents and grows by one with each
// link followed; decl is the number of query terms the document declares.
struct Cand {
  std::string id;
  uint64_t score = 0;
  uint64_t depth = 0;
  uint64_t decl = 0;
  bool semantic = false;
};

// What already supports one query term. A document enters both sets together and only if it is new
// to both, so the sets have equal size and that size is the evidence count.
struct Evidence {
  std::set<std::string> sources;
  std::set<std::string> digests;
};
using Covered = std::map<std::string, std::set<std::string>>;

// One root with everything its closure brings along, priced and measured on its own before the
// greedy choice. These figures stay as built; what changes from round to round is the selection
// they are weighed against.
struct Option {
  std::vector<EvidenceBlock> blocks;
  Cand cand;
  std::set<std::string> closure;
  uint64_t tokens = 0;
  Covered covered;
};

class Compiler {
 public:
  // Keeps references, so graph, request and cache must outlive the object. Terms, evidence, steps
  // and counts pile up without being reset, so one object serves one Run.
  Compiler(const ContextGraph& g, const ContextRequest& r, const TokenCountCache& cache)
      : g_(g), r_(r), cache_(cache) {}

  Result<ContextSnapshot> Run();

  StepCollector steps;
  std::vector<std::string> counted;

 private:
  // Logs the text and counts through the const cache. The recording overrides are non-const, so
  // the reference cannot add its own calls to the list it is about to be compared with.
  uint64_t Count(const std::string& text) {
    counted.push_back(text);
    return cache_.CountUncached(text);
  }
  // Null for an id that was never stored or has been removed; links and requests can name both.
  const DocumentNode* Doc(const std::string& id) const {
    auto it = g_.documents().find(id);
    return it == g_.documents().end() ? nullptr : it->second.get();
  }
  // Without a list every id passes; a list that is present but empty lets none pass.
  bool Allowed(const std::string& id) const {
    return !r_.allowed || std::find(r_.allowed->begin(), r_.allowed->end(), id) != r_.allowed->end();
  }
  static bool Declares(const DocumentNode& d, const std::string& t) {
    return std::find(d.declarations().begin(), d.declarations().end(), t) != d.declarations().end();
  }
  // Each term counts once, however often it is declared, because q_ is a set. The result is the
  // first sort key of the ranking.
  uint64_t DeclCount(const DocumentNode& d) const {
    uint64_t n = 0;
    for (const std::string& t : q_) n += Declares(d, t) ? 1 : 0;
    return n;
  }
  // Splits at line feeds and drops one carriage return before each. A final line feed opens no
  // extra line, so "a\r\nb\n" gives a and b, and empty text gives no lines.
  static std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t lf = text.find('\n', pos);
      if (lf == std::string_view::npos) {
        // The unterminated last piece is taken as it stands, including a trailing carriage return.
        out.emplace_back(text.substr(pos));
        break;
      }
      std::string content(text.substr(pos, lf - pos));
      if (!content.empty() && content.back() == '\r') content.pop_back();
      out.push_back(std::move(content));
      pos = lf + 1;
    }
    return out;
  }

  Status Check();
  Result<std::set<std::string>> Closure(const std::string& root) const;
  Result<EvidenceBlock> FullBlock(const DocumentNode& d) const;
  Result<EvidenceBlock> WindowBlock(const DocumentNode& d) const;
  Result<std::vector<EvidenceBlock>> RootBlocks(const std::set<std::string>& closure,
                                                const std::set<std::string>& leave_out,
                                                const std::string* anchor) const;
  static void Merge(std::vector<EvidenceBlock>& list, std::vector<EvidenceBlock> blocks);
  bool Covers(const DocumentNode& d, const Citation& c, const EvidenceBlock& b, const std::string& t) const;
  Covered Collect(const std::vector<EvidenceBlock>& blocks) const;
  void Update(const std::vector<EvidenceBlock>& blocks);

  const ContextGraph& g_;
  const ContextRequest& r_;
  const TokenCountCache& cache_;
  // The distinct query terms, at most 64, filled by Check. Sorted iteration makes the order of all
  // term loops repeatable.
  std::set<std::string> q_;
  // At least 1 after Check, because the reserve must be smaller than max_tokens.
  uint64_t budget_ = 0;
  // A term gets an entry only when a document is counted for it, so the size of the map is the
  // number of covered terms.
  std::map<std::string, Evidence> evidence_;
};

// Validates the request and fills q_ and budget_, so it has to run before any other step. The term
// limit is tested last: a request that also breaks another rule reports kInvalidInput, not
// kLimitExceeded.
Status Compiler::Check() {
  const ContextRequest& r = r_;
  // A blank query is accepted as long as there are required roots to select.
  if (TrimWhiteSpace(r.query).empty() && r.required.empty()) return WorkerError::kInvalidInput;
  if (r.query.size() > 8192) return WorkerError::kInvalidInput;
  if (!(r.reserve_tokens < r.max_tokens && r.max_tokens <= 16777216)) return WorkerError::kInvalidInput;
  if (!(1 <= r.max_candidates && r.max_candidates <= 4096)) return WorkerError::kInvalidInput;
  if (r.max_blocks == 0 || r.max_blocks > r.max_candidates || r.required.size() > r.max_candidates) {
    return WorkerError::kInvalidInput;
  }
  if (r.semantic_candidates.size() > r.max_candidates) return WorkerError::kInvalidInput;
  // A repeated id makes the set smaller than the list, which is how duplicates are refused.
  std::set<std::string> distinct(r.semantic_candidates.begin(), r.semantic_candidates.end());
  if (distinct.size() != r.semantic_candidates.size() || r.graph_depth > 8) return WorkerError::kInvalidInput;
  if (!(1 <= r.evidence_per_term && r.evidence_per_term <= 4)) return WorkerError::kInvalidInput;
  if (r.policy_revision.empty() || r.policy_revision.size() > 256) return WorkerError::kInvalidInput;
  for (const std::string& t : ExtractQueryTerms(r.query)) q_.insert(t);
  if (q_.size() > 64) return WorkerError::kLimitExceeded;
  budget_ = r.max_tokens - r.reserve_tokens;
  return Ok();
}

// Walks requires and contradicts links depth first and returns the root with everything reached.
// The stack takes the last link first, which decides the error reported when several apply. Cycles
// end at the visited check.
Result<std::set<std::string>> Compiler::Closure(const std::string& root) const {
  std::set<std::string> visited;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string id = stack.back();
    stack.pop_back();
    if (visited.count(id)) continue;
    visited.insert(id);
    // The limit is tested before the lookup, so an id that is both one too many and missing
    // reports kLimitExceeded. Swapping these checks would change the rejection counters.
    if (visited.size() > r_.max_candidates) return WorkerError::kLimitExceeded;
    if (!Doc(id)) return WorkerError::kRequiredUnavailable;
    // A dependency outside the allowed list fails the whole closure like a missing one; it is
    // never silently left out.
    if (r_.allowed && !Allowed(id)) return WorkerError::kRequiredUnavailable;
    auto it = g_.edges().find(id);
    if (it == g_.edges().end()) continue;
    for (const Edge& e : it->second) {
      if (e.kind == EdgeKind::kRequires || e.kind == EdgeKind::kContradicts) stack.push_back(e.target);
    }
  }
  return visited;
}

// Cites the document as one inclusive range: three lines starting at 5 give 5 to 7. The text goes
// in unchanged, line endings included, unlike the excerpts of WindowBlock.
Result<EvidenceBlock> Compiler::FullBlock(const DocumentNode& d) const {
  const uint64_t n = Lines(d.text()).size();
  Citation c{std::string(d.id()), std::string(d.source()), std::string(d.digest()), d.start_line(),
             d.start_line() + n - 1};
  return NewEvidenceBlock(std::string(d.text()), {c});
}

// Builds an excerpt from the lines that hold query terms, each with one neighbour on either side.
// Lines are rejoined with plain line feeds, so carriage returns before line feeds and the final
// line break disappear.
Result<EvidenceBlock> Compiler::WindowBlock(const DocumentNode& d) const {
  std::vector<std::string> lines = Lines(d.text());
  const uint64_t n = lines.size();
  // Zero-based line numbers. The set sorts them and drops repeats when several terms share a line,
  // and the merging below depends on that order.
  std::set<uint64_t> occ;
  for (const std::string& t : q_) {
    if (auto o = d.FindTerm(std::string_view(t))) {
      for (uint64_t l : o->lines) occ.insert(l);
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  for (uint64_t l : occ) {
    uint64_t first = l == 0 ? 0 : l - 1;
    uint64_t end = std::min<uint64_t>(l + 2, n);
    if (!windows.empty() && first <= windows.back().second) {
      // No maximum is needed: hits ascend, so the later window never ends before the earlier one.
      windows.back().second = end;
    } else {
      windows.emplace_back(first, end);
    }
  }
  // With no term on any line, for example when a term matches the source name alone, the document
  // is shown in full.
  if (occ.empty()) windows.emplace_back(0, n);
  std::string text;
  std::vector<Citation> cites;
  for (size_t w = 0; w < windows.size(); ++w) {
    auto [first, end] = windows[w];
    if (first > end || end > n) return WorkerError::kIntegrity;
    // The marker brings its own line breaks, so the loop below adds them only between lines of one
    // window.
    if (w > 0) text += kMarker;
    for (uint64_t i = first; i < end; ++i) {
      if (i > first) text += "\n";
      text += lines[i];
    }
    // One citation per window, turned back into document line numbers with an inclusive end:
    // window [4, 7) of a document starting at 10 cites 14 to 16.
    cites.push_back(Citation{std::string(d.id()), std::string(d.source()), std::string(d.digest()),
                             d.start_line() + first, d.start_line() + end - 1});
  }
  return NewEvidenceBlock(std::move(text), std::move(cites));
}

// Builds one block per closure member in id order, skipping those in leave_out. Only the member
// named by anchor is excerpted; a null anchor means every text is shown whole.
Result<std::vector<EvidenceBlock>> Compiler::RootBlocks(const std::set<std::string>& closure,
                                                        const std::set<std::string>& leave_out,
                                                        const std::string* anchor) const {
  std::vector<EvidenceBlock> out;
  for (const std::string& id : closure) {
    if (leave_out.count(id)) continue;
    const DocumentNode* d = Doc(id);
    if (!d) return WorkerError::kRequiredUnavailable;
    auto b = (anchor && *anchor == id) ? WindowBlock(*d) : FullBlock(*d);
    if (!b) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

// Adds blocks to the list, folding those with equal text into the first one. That block keeps its
// place and gathers the citations. Incoming blocks fold with each other as well, since each is
// looked up in the growing list.
void Compiler::Merge(std::vector<EvidenceBlock>& list, std::vector<EvidenceBlock> blocks) {
  for (EvidenceBlock& nb : blocks) {
    auto it = std::find_if(list.begin(), list.end(), [&](const EvidenceBlock& b) { return b.text == nb.text; });
    if (it == list.end()) {
      list.push_back(std::move(nb));
      continue;
    }
    for (const Citation& c : nb.citations) it->citations.push_back(c);
    // unique removes only neighbouring repeats, so the sort must come first; it also makes the
    // result independent of the order of folding.
    std::sort(it->citations.begin(), it->citations.end(), CitationLess);
    it->citations.erase(std::unique(it->citations.begin(), it->citations.end()), it->citations.end());
  }
}

// Tells whether the cited part of a document shows a term. The citation's line range is first
// turned into zero-based offsets, the form in which occurrences are stored.
bool Compiler::Covers(const DocumentNode& d, const Citation& c, const EvidenceBlock& b, const std::string& t) const {
  const uint64_t lo = c.start_line - d.start_line();
  const uint64_t hi = c.end_line - d.start_line();
  if (auto o = d.FindTerm(std::string_view(t))) {
    // A match in the source name counts for every citation of the document, whatever lines are
    // shown.
    if (o->in_source) return true;
    for (uint64_t l : o->lines) {
      if (l >= lo) {
        if (l <= hi) return true;
        // Relies on ascending occurrence lines: if the first one at or after lo lies beyond hi, no
        // later one can fall inside.
        break;
      }
    }
  }
  // The marker is visible text, so it supports the word omitted for each document cited by the
  // block, even if the marker came from the document itself.
  return t == "omitted" && b.text.find(kMarker) != std::string::npos;
}

// Recomputes coverage from the whole block list. Terms from several citations of one document are
// united, so two windows of the same document add up.
Covered Compiler::Collect(const std::vector<EvidenceBlock>& blocks) const {
  Covered m;
  if (blocks.empty() || g_.document_count() == 0) return m;
  for (const EvidenceBlock& b : blocks) {
    for (const Citation& c : b.citations) {
      const DocumentNode* d = Doc(c.node_id);
      if (!d) continue;
      // Creates the entry even when no term follows, so a cited document without query terms
      // appears with an empty set.
      std::set<std::string>& entry = m[c.node_id];
      for (const std::string& t : q_) {
        if (Covers(*d, c, b, t)) entry.insert(t);
      }
    }
  }
  return m;
}

// Credits documents to terms in id order, which decides who is counted when two compete. Passing
// all blocks again is harmless: documents counted before are already in the sets, and those turned
// away stay so because the sets only grow.
void Compiler::Update(const std::vector<EvidenceBlock>& blocks) {
  for (const auto& [id, terms] : Collect(blocks)) {
    const DocumentNode* d = Doc(id);
    if (!d) continue;
    for (const std::string& t : terms) {
      Evidence& e = evidence_[t];
      // Evidence must be independent: a second document from the same source, or the same text
      // under another source, adds nothing for this term.
      if (e.sources.count(std::string(d->source())) || e.digests.count(std::string(d->text_digest()))) continue;
      e.sources.insert(std::string(d->source()));
      e.digests.insert(std::string(d->text_digest()));
    }
  }
}

// Runs the stages in a fixed order: check, rank, expand, admit the required roots, price the
// options, choose greedily, then seal. The order of Count calls is part of the result, since the
// fixture compares it with the calls of the real compilation.
Result<ContextSnapshot> Compiler::Run() {
  MORIX_TRY(Check());
  const ContextRequest& r = r_;

  // Eligible documents.
  uint64_t n = 0;
  if (!r.allowed) {
    n = g_.document_count();
  } else {
    // Allowed ids without a stored document do not count as eligible, which keeps them out of the
    // term weights.
    for (const std::string& id : *r.allowed) n += Doc(id) ? 1 : 0;
  }

  // Ranking.
  std::map<std::string, uint64_t> scores;
  // Kept beyond the ranking, because the greedy choice prices declarations and evidence with the
  // same weights.
  std::map<std::string, uint64_t> weights;
  for (const std::string& t : q_) {
    std::vector<std::pair<std::string, uint64_t>> holders;  // id, occurrence weight
    for (const auto& [id, node] : g_.documents()) {
      if (auto o = node->FindTerm(std::string_view(t))) holders.emplace_back(std::string(id), o->weight);
    }
    if (holders.empty()) continue;
    uint64_t df = 0;
    // Only allowed holders count towards the frequency. A term held solely by disallowed documents
    // still gets a weight, with df at 0.
    for (const auto& h : holders) df += Allowed(h.first) ? 1 : 0;
    // Rarer terms weigh more, between 1000 and 101000. With 10 eligible documents and 4 holders,
    // 10000 / 5 + 1000 gives 3000, and an occurrence weight of 2 then adds 3000 * 5 = 15000 to the
    // document's score.
    const uint64_t w = std::min<uint64_t>(1000 * n / (df + 1), 100000) + 1000;
    weights[t] = w;
    for (const auto& [id, occ_weight] : holders) {
      if (Allowed(id)) scores[id] += w * (occ_weight + 3);
    }
  }
  // Taken before the semantic bonus, which can add documents that hold no query term.
  const uint64_t lexical_matches = scores.size();
  for (size_t i = 0; i < r.semantic_candidates.size(); ++i) {
    const std::string& id = r.semantic_candidates[i];
    // The bonus falls with the position in the request: 10000 for the first candidate, 9836 for
    // the second. It is added to a lexical score if there is one.
    if (Doc(id) && Allowed(id)) scores[id] += 600000 / (i + 60);
  }
  std::set<std::string> semantic_ids(r.semantic_candidates.begin(), r.semantic_candidates.end());
  std::vector<Cand> cands;
  for (const auto& [id, score] : scores) {
    cands.push_back(Cand{id, score, 0, DeclCount(*Doc(id)), semantic_ids.count(id) > 0});
  }

  // Order and cap.
  auto before = [](const Cand& a, const Cand& b) {
    // Declarations outrank any score, and the id settles ties, so the order is total and does not
    // depend on the sort algorithm.
    if (a.decl != b.decl) return a.decl > b.decl;
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  };
  std::sort(cands.begin(), cands.end(), before);
  // With expansion on, half the places, rounded down, are held back for linked documents: of 5
  // places, 3 go to ranked ones. At depth 0 all 5 do.
  const uint64_t cap = r.graph_depth == 0 ? r.max_candidates : r.max_candidates - r.max_candidates / 2;
  if (cands.size() > cap) cands.resize(cap);

  // Expansion.
  std::set<std::string> seen;
  std::deque<Cand> queue;
  // Seeds the queue in rank order. Documents cut by the cap are not marked as seen, so a link can
  // still bring them back.
  for (const Cand& c : cands) {
    seen.insert(c.id);
    queue.push_back(c);
  }
  while (!queue.empty()) {
    // Copied, because pop_front destroys the element and its score and depth are still needed.
    Cand e = queue.front();
    queue.pop_front();
    // Once the list is full or the depth is reached, the remaining entries are only drained.
    if (!(e.depth < r.graph_depth && cands.size() < r.max_candidates && !g_.edges().empty())) continue;
    auto it = g_.edges().find(e.id);
    if (it == g_.edges().end()) continue;
    for (const Edge& link : it->second) {
      if (cands.size() >= r.max_candidates) break;
      if (r.allowed && !Allowed(link.target)) continue;
      if (!Doc(link.target)) continue;
      if (seen.count(link.target)) continue;
      seen.insert(link.target);
      // A related link passes on a quarter of the score and other kinds pass on half, so 15000
      // becomes 3750 or 7500. The semantic flag is false here even if the request named the
      // document.
      Cand c{link.target, link.kind == EdgeKind::kRelated ? e.score >> 2 : e.score >> 1, e.depth + 1,
             DeclCount(*Doc(link.target)), false};
      cands.push_back(c);
      queue.push_back(c);
    }
  }

  // Required roots.
  std::set<std::string> sel;
  std::vector<EvidenceBlock> blocks;
  // Repeated ids collapse and the roots are handled in id order, whatever order the request lists
  // them in.
  std::set<std::string> required(r.required.begin(), r.required.end());
  for (const std::string& root : required) {
    auto closure = Closure(root);
    // A required root that cannot be closed ends the compilation, whereas an optional candidate
    // with the same error is merely counted further down.
    if (!closure) return closure.error();
    std::set<std::string> joined = sel;
    joined.insert(closure->begin(), closure->end());
    // The candidate limit also applies to all required closures together, with shared members
    // counted once.
    if (joined.size() > r.max_candidates) return WorkerError::kLimitExceeded;
    // Members selected by an earlier root are left out, so no document is built twice.
    auto built = RootBlocks(*closure, sel, nullptr);
    if (!built) return built.error();
    Merge(blocks, std::move(*built));
    SelectionStep step{root, {}, {SelectionSignal::kRequired}};
    for (const std::string& id : *closure) {
      if (!sel.count(id)) step.added_ids.push_back(id);
    }
    // A root already brought in by an earlier closure adds nothing and leaves no step.
    if (!step.added_ids.empty()) steps.push_back(step);
    sel = joined;
    if (blocks.size() > r.max_blocks) return WorkerError::kBudgetUnsatisfiable;
  }
  // Runs even when nothing is required, so the empty text is counted then and belongs to the
  // expected sequence.
  if (Count(RenderEvidenceText(blocks)) > budget_) return WorkerError::kBudgetUnsatisfiable;
  Update(blocks);

  // Root options.
  std::set<std::string> linked(r.required.begin(), r.required.end());
  // Only excerpts need the set of linked documents; it holds the required roots and both ends of
  // each requires or contradicts link.
  const bool windows = r.excerpt_mode == ExcerptMode::kQueryWindows;
  if (windows) {
    for (const auto& [origin, set] : g_.edges()) {
      // A link from a document outside the allowed list does not stop its target from being
      // excerpted.
      if (!Allowed(origin)) continue;
      for (const Edge& e : set) {
        if (e.kind == EdgeKind::kRequires || e.kind == EdgeKind::kContradicts) {
          linked.insert(origin);
          linked.insert(e.target);
        }
      }
    }
  }
  uint64_t unavailable = 0, limit_rejected = 0, budget_rejected = 0;
  std::vector<Option> options;
  for (const Cand& c : cands) {
    if (sel.count(c.id)) continue;
    auto closure = Closure(c.id);
    if (!closure) {
      // The walk's error picks the counter. Both kinds drop just this candidate; any other error
      // ends the compilation.
      if (closure.error() == WorkerError::kLimitExceeded) {
        ++limit_rejected;
      } else if (closure.error() == WorkerError::kRequiredUnavailable) {
        ++unavailable;
      } else {
        return closure.error();
      }
      continue;
    }
    Option o;
    o.cand = c;
    o.closure = *closure;
    // Only a document that stands alone may be excerpted. The closure size finds documents that
    // depend on others, and linked finds those that others depend on.
    const bool anchor = windows && o.closure.size() == 1 && !linked.count(c.id);
    auto built = RootBlocks(o.closure, {}, anchor ? &c.id : nullptr);
    if (!built) return built.error();
    o.blocks = std::move(*built);
    // Priced as if it were the whole evidence. The floor of 1 keeps a zero cost from distorting
    // the ratio comparison.
    o.tokens = std::max<uint64_t>(1, Count(RenderEvidenceText(o.blocks)));
    // An excerpt covers only the terms its shown lines, source name or marker carry; a text shown
    // whole covers each query term the document holds.
    if (anchor) {
      o.covered = Collect(o.blocks);
    } else {
      for (const std::string& id : o.closure) {
        const DocumentNode* d = Doc(id);
        if (!d) continue;
        std::set<std::string> held;
        for (const std::string& t : q_) {
          if (d->FindTerm(std::string_view(t))) held.insert(t);
        }
        if (!held.empty()) o.covered[id] = held;
      }
    }
    options.push_back(std::move(o));
  }
  // Saved now because the greedy loop removes options, and the candidates counter needs the
  // original number.
  const uint64_t options_built = options.size();

  // Greedy choice.
  while (blocks.size() < r.max_blocks && !options.empty()) {
    // Built afresh each round, since the previous admission may have added documents or citations.
    Covered current = Collect(blocks);
    std::set<std::string> satisfied;
    for (const std::string& id : sel) {
      const DocumentNode* d = Doc(id);
      if (!d) continue;
      for (const std::string& t : q_) {
        // A declared term is settled only if a selected document both declares it and shows it.
        if (Declares(*d, t) && current[id].count(t)) satisfied.insert(t);
      }
    }
    std::optional<size_t> best;
    uint64_t best_decl = 0, best_value = 0;
    for (size_t i = 0; i < options.size(); ++i) {
      const Option& o = options[i];
      // Everything in this closure came in with other roots. The option is passed over without
      // being counted as rejected.
      if (std::all_of(o.closure.begin(), o.closure.end(), [&](const std::string& id) { return sel.count(id); })) {
        continue;
      }
      uint64_t decl = 0;
      for (const std::string& id : o.closure) {
        const DocumentNode* d = Doc(id);
        if (!d) continue;
        for (const std::string& t : q_) {
          if (!Declares(*d, t) || satisfied.count(t)) continue;
          auto cov = o.covered.find(id);
          if (cov == o.covered.end() || !cov->second.count(t)) continue;
          // Pays twenty times the term's weight for each member that declares and shows an
          // unsettled term: a weight of 3000 gives 60000. Two members declaring the same term are
          // both paid.
          decl += 20 * (weights.count(t) ? weights.at(t) : 1000);
        }
      }
      uint64_t ev = 0;
      for (const auto& [t, w] : weights) {
        Evidence none;
        const Evidence& e = evidence_.count(t) ? evidence_.at(t) : none;
        const uint64_t count = e.sources.size();
        // A term with enough independent sources no longer attracts documents.
        if (count >= r.evidence_per_term) continue;
        for (const std::string& id : o.closure) {
          const DocumentNode* d = Doc(id);
          if (!d) continue;
          auto cov = o.covered.find(id);
          if (cov == o.covered.end() || !cov->second.count(t)) continue;
          if (e.sources.count(std::string(d->source())) || e.digests.count(std::string(d->text_digest()))) continue;
          // The reward shrinks as evidence grows: for a weight of 3000, 30000 for the first source
          // and 15000 for the second. The break pays each term once per option, however many
          // members cover it.
          ev += 10 * w / (count + 1);
          break;
        }
      }
      // Documents found through links or named as semantic candidates keep half their score as
      // utility, so they can be chosen without new evidence. A purely lexical candidate without
      // any ends up at 0 and is skipped.
      const uint64_t utility = decl + ev + ((o.cand.depth > 0 || o.cand.semantic) ? o.cand.score / 2 : 0);
      if (utility == 0) continue;
      // The score share is added after the zero test, so it can tilt a choice but not admit an
      // option on its own.
      const uint64_t value = utility + o.cand.score / 16;
      bool better = false;
      if (!best) {
        // The first useful option becomes the one to beat. After that, an option with declaration
        // value replaces one without it, whatever the price, and is never replaced by one.
        better = true;
      } else if (decl != 0 && best_decl == 0) {
        better = true;
      } else if ((decl == 0) == (best_decl == 0)) {
        // Compares value per token by cross-multiplying, which avoids rounding. Against a best of
        // 20000 at 5 tokens, 30000 at 10 loses: 150000 is not above 200000. The strict comparison
        // leaves ties with the earlier candidate.
        better = static_cast<Wide>(value) * options[*best].tokens > static_cast<Wide>(best_value) * o.tokens;
      }
      if (better) {
        best = i;
        best_decl = decl;
        best_value = value;
      }
    }
    if (!best) break;
    Option o = std::move(options[*best]);
    // Removed before the limits are tested, so a rejected option is not tried again and the loop
    // must end.
    options.erase(options.begin() + static_cast<std::ptrdiff_t>(*best));
    std::vector<EvidenceBlock> kept;
    for (const EvidenceBlock& b : o.blocks) {
      // Drops blocks whose cited documents are all selected already; rendering them again would
      // only add repeats to fold.
      if (std::any_of(b.citations.begin(), b.citations.end(),
                      [&](const Citation& c) { return !sel.count(c.node_id); })) {
        kept.push_back(b);
      }
    }
    // Works on a copy, so a rejection below leaves the selection untouched.
    std::vector<EvidenceBlock> copy = blocks;
    Merge(copy, std::move(kept));
    // Tested before counting tokens: a rejection here adds no text to the count sequence, while
    // one for the budget does.
    if (copy.size() > r.max_blocks) {
      ++budget_rejected;
      continue;
    }
    if (Count(RenderEvidenceText(copy)) > budget_) {
      ++budget_rejected;
      continue;
    }
    SelectionStep step;
    step.root_id = o.cand.id;
    for (const std::string& id : o.closure) {
      // Must run before sel takes in the closure, or no id would look new.
      if (!sel.count(id)) step.added_ids.push_back(id);
    }
    const DocumentNode* root = Doc(o.cand.id);
    // Looks at the root alone and in its full document, so a match in a dependency gives no signal
    // and one outside the excerpt still does.
    if (std::any_of(q_.begin(), q_.end(), [&](const std::string& t) { return root->FindTerm(std::string_view(t)); })) {
      step.signals.push_back(SelectionSignal::kLexicalMatch);
    }
    if (o.cand.decl > 0) step.signals.push_back(SelectionSignal::kDeclarationMatch);
    if (o.cand.semantic) step.signals.push_back(SelectionSignal::kSemanticCandidate);
    if (o.cand.depth > 0) step.signals.push_back(SelectionSignal::kGraphExpansion);
    steps.push_back(step);
    blocks = std::move(copy);
    sel.insert(o.closure.begin(), o.closure.end());
    // Evidence is refreshed from the new block list, so the next round pays less for terms this
    // option supported.
    Update(blocks);
  }

  // Counters and seal.
  SelectionStats s;
  s.documents = n;
  s.lexical_matches = lexical_matches;
  // Each candidate that reached the closure walk is counted once. Those already selected through
  // required roots were skipped and are not included.
  s.candidates = options_built + limit_rejected + unavailable;
  s.selected_blocks = blocks.size();
  s.selected_sources = sel.size();
  s.query_terms = q_.size();
  s.covered_terms = evidence_.size();
  // Read before the blocks are moved into the snapshot, and counted even if the same text was
  // counted at the last admission.
  s.rendered_tokens = Count(RenderEvidenceText(blocks));
  s.available_tokens = budget_;
  s.unavailable_roots = unavailable;
  s.limit_rejected_roots = limit_rejected;
  s.budget_rejected_roots = budget_rejected;
  auto snapshot = NewContextSnapshot(g_.name(), r.policy_revision, std::string(kTokenizerId), g_.revision(),
                                     std::move(blocks), s);
  if (!snapshot) return snapshot.error();
  // The seal check counts the rendered evidence once more.
  auto private_cache = TokenCountCache::Create(0, 0);
  if (!private_cache) return private_cache.error();
  // The verification gets a cache of its own, so its counts go unrecorded and the matching text is
  // appended by hand, before the outcome is looked at.
  LineCounter private_lines(**private_cache);
  Status verified = VerifySnapshot(*snapshot, private_lines);
  counted.push_back(RenderEvidenceText(snapshot->blocks));
  if (!verified) return verified.error();
  return snapshot;
}

}  // namespace ref

// ---------------------------------------------------------------------------

class CompileReferenceTest : public GraphFixture {
 protected:
  void SetUp() override { Reset(); }

  void Reset(const GraphLimits& limits = GraphLimits{}) {
    ResetGraph(limits);
    // The cache is replaced before the line counter, which is built on it.
    cache_ = MakeRecordingCache();
    lines_ = std::make_unique<LineCounter>(*cache_);
  }
  void Add(const std::string& id, const std::string& text, const std::string& source = "src",
           uint64_t start_line = 1) {
    Put(Document{id, source, text, start_line});
  }
  static ContextRequest Query(const std::string& q) {
    ContextRequest r;
    r.query = q;
    return r;
  }
  Result<ContextSnapshot> Compile(const ContextRequest& r, StepCollector* steps = nullptr) {
    // Starts a new recording, so texts describes the latest compilation only and has to be read
    // before the next one.
    cache_->texts.clear();
    return CompileContext(*graph_, r, *lines_, steps);
  }
  // An id appears once per citation, so a document excerpted in two windows is listed twice.
  static std::vector<std::string> CitedIds(const ContextSnapshot& s) {
    std::vector<std::string> ids;
    for (const auto& b : s.blocks) {
      for (const auto& c : b.citations) ids.push_back(c.node_id);
    }
    return ids;
  }
  // Runs both selections and reports every difference.
  void ExpectSameAsReference(const ContextRequest& r, const std::string& label) {
    // The real compilation runs first and fills the recording; the reference then works on the
    // same graph and request. Results are dereferenced only after both are known to agree on
    // success.
    StepCollector steps;
    auto got = Compile(r, &steps);
    ref::Compiler reference(*graph_, r, *cache_);
    auto want = reference.Run();
    ASSERT_EQ(got.ok(), want.ok()) << label << (want.ok() ? "" : " ref error " + std::string(WorkerErrorName(want.error())))
                                   << (got.ok() ? "" : " got error " + std::string(WorkerErrorName(got.error())));
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error()) << label;
    } else {
      EXPECT_EQ(got->stats, want->stats) << label;
      EXPECT_EQ(got->blocks, want->blocks) << label;
      EXPECT_EQ(*got, *want) << label;
      EXPECT_EQ(steps, reference.steps) << label;
    }
    // Compared for failures as well: both sides must have made the same counts before they
    // stopped.
    EXPECT_EQ(cache_->texts, reference.counted) << label;
  }

  std::unique_ptr<RecordingCache> cache_;
  // Declared after cache_, so it is destroyed before the cache it was built on.
  std::unique_ptr<LineCounter> lines_;
};

// --- Differential runs over random small graphs ------------------------------

struct RandomCase {
  std::mt19937_64 rng;
  explicit RandomCase(uint64_t seed) : rng(seed) {}
  // Gives 0 to n - 1, and 0 for n = 0 without drawing a number.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    // The list must not be empty: Below(0) returns 0, which would index past the end.
    return v[Below(v.size())];
  }
};

// Mixed case and shared prefixes, as in A, a, ab and abc, put the byte order of ids to work in
// ties and sorted lists.
const std::vector<std::string> kIds = {"a", "b",  "c", "A", "B", "ab", "abc", "b2", "c_1", "d",
                                       "e", "zz", "f", "g", "h", "i",  "j",   "k",  "l",   "m~"};
// Repeated entries are drawn more often. Declarations, the marker text, a multi-byte letter,
// quotes and a backslash are mixed in with plain words.
const std::vector<std::string> kWords = {
    "alpha", "beta", "gamma", "delta", "omitted", "ParseConfig", "parse", "config", "foo_bar", "Zeta",
    "the", "and", "x", "alpha", "beta", "class Alpha", "fn beta", "struct ParseConfig", "def gamma",
    "enum Delta", "\xE2\x80\xA6", "[\xE2\x80\xA6 omitted \xE2\x80\xA6]", "caf\xC3\xA9", "\"q\"", "\\"};
// The word missing occurs in none of the generated texts, which gives terms that no document
// holds.
const std::vector<std::string> kQueryWords = {"alpha", "beta", "gamma", "delta", "omitted", "parse", "config",
                                              "ParseConfig", "foo_bar", "zeta", "the", "missing", "caf\xC3\xA9"};
// Two names contain query words, so a term can match through the source without standing on any
// line.
const std::vector<std::string> kSources = {"s1", "s2", "s3", "alpha.md", "docs/beta"};

std::string RandomText(RandomCase& rc, bool& has_marker_lines) {
  std::string text;
  const uint64_t lines = 1 + rc.Below(9);
  for (uint64_t l = 0; l < lines; ++l) {
    const uint64_t words = 1 + rc.Below(4);
    for (uint64_t w = 0; w < words; ++w) {
      // A lone carriage return may separate words; it must not be taken for a line break.
      if (w) text += rc.Chance(10) ? "\r" : " ";
      text += rc.Pick(kWords);
    }
    if (l + 1 < lines || rc.Chance(60)) text += rc.Chance(20) ? "\r\n" : "\n";
  }
  // Some documents carry the marker themselves, so it can appear in blocks that were never
  // excerpted.
  if (rc.Chance(5)) {
    text += "\n[\xE2\x80\xA6 omitted \xE2\x80\xA6]\nalpha";
    has_marker_lines = true;
  }
  return text;
}

void BuildRandomGraph(RandomCase& rc, ContextGraph& g, std::vector<std::string>& texts) {
  const uint64_t docs = 1 + rc.Below(kIds.size());
  std::vector<std::string> ids = kIds;
  // The standard does not fix how shuffle uses the generator, so a failing seed reproduces the
  // same graph only with the same library.
  std::shuffle(ids.begin(), ids.end(), rc.rng);
  ids.resize(docs);
  bool marker = false;
  for (const std::string& id : ids) {
    // One text in five is a copy, which makes blocks fold and lets equal digests compete as
    // evidence.
    std::string text = (!texts.empty() && rc.Chance(20)) ? rc.Pick(texts) : RandomText(rc, marker);
    texts.push_back(text);
    // Some documents start 40 below the largest 64-bit number. Generated texts have at most 12
    // lines, so the line numbers reach that region without wrapping.
    const uint64_t start = rc.Chance(5) ? ~uint64_t{0} - 40 : 1 + rc.Below(20);
    auto r = g.Upsert(Document{id, rc.Pick(kSources), text, start});
    ASSERT_TRUE(r);
  }
  const uint64_t links = rc.Below(2 * docs + 1);
  for (uint64_t i = 0; i < links; ++i) {
    const std::string& from = rc.Pick(ids);
    const std::string& to = rc.Pick(ids);
    if (from == to) continue;
    EdgeKind kind = static_cast<EdgeKind>(rc.Below(4));
    if (rc.Chance(30)) kind = EdgeKind::kRelated;
    ASSERT_TRUE(g.Link(from, to, kind));
  }
  if (docs > 1 && rc.Chance(25)) {
    // Removal comes after linking, so closures can run into documents that are gone.
    ASSERT_TRUE(g.Remove(rc.Pick(ids)));
    // A reused slot.
    if (rc.Chance(50)) {
      ASSERT_TRUE(g.Upsert(Document{"new", rc.Pick(kSources), rc.Pick(texts), 3}));
    }
  }
}

ContextRequest RandomRequest(RandomCase& rc) {
  ContextRequest r;
  const uint64_t words = rc.Below(5);
  for (uint64_t i = 0; i < words; ++i) {
    if (i) r.query += " ";
    r.query += rc.Pick(kQueryWords);
  }
  if (rc.Chance(5)) {
    // Up to the 64-term limit, the words of the graph among them.
    for (int i = 0; i < 58; ++i) r.query += " q" + std::to_string(i);
  }
  std::set<std::string> required;
  if (rc.Chance(35)) {
    const uint64_t n = 1 + rc.Below(2);
    // Drawn from all ids, not just the stored ones, so required roots can be missing.
    for (uint64_t i = 0; i < n; ++i) required.insert(rc.Pick(kIds));
  }
  r.required.assign(required.begin(), required.end());
  // A request with neither would be refused as invalid and exercise nothing more.
  if (r.query.empty() && r.required.empty()) r.query = "alpha";
  if (rc.Chance(30)) {
    std::set<std::string> allowed;
    // At 0 percent the list is normally present but empty, which differs from having no list.
    const int percent = rc.Chance(10) ? 0 : 60;
    for (const std::string& id : kIds) {
      if (rc.Chance(percent)) allowed.insert(id);
    }
    if (rc.Chance(30)) allowed.insert("new");
    r.allowed = TextSet(allowed.begin(), allowed.end());
  }
  std::vector<std::string> ids = kIds;
  std::shuffle(ids.begin(), ids.end(), rc.rng);
  // A prefix of the shuffled ids has no repeats but may exceed a small max_candidates, so refused
  // requests are compared as well.
  if (rc.Chance(40)) r.semantic_candidates.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(rc.Below(5)));
  // Small limits make the caps and rejections take effect on graphs of at most 20 ids.
  r.max_candidates = 1 + rc.Below(rc.Chance(20) ? 30 : 12);
  r.max_blocks = 1 + rc.Below(r.max_candidates);
  r.graph_depth = rc.Below(4);
  r.evidence_per_term = 1 + rc.Below(4);
  r.excerpt_mode = rc.Chance(50) ? ExcerptMode::kQueryWindows : ExcerptMode::kFull;
  const uint64_t tier = rc.Below(3);
  // Three budgets: ample, 40 to 439 tokens, and 2 to 61 tokens, where budget rejections are
  // frequent.
  r.max_tokens = tier == 0 ? 4096 : tier == 1 ? 40 + rc.Below(400) : 2 + rc.Below(60);
  r.reserve_tokens = rc.Chance(20) ? rc.Below(r.max_tokens) : 0;
  return r;
}

TEST_F(CompileReferenceTest, RandomGraphsMatchTheReferenceSelection) {
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    RandomCase rc(seed);
    Reset();
    std::vector<std::string> texts;
    BuildRandomGraph(rc, *graph_, texts);
    for (int k = 0; k < 4; ++k) {
      ContextRequest r = RandomRequest(rc);
      ExpectSameAsReference(r, "seed " + std::to_string(seed) + " request " + std::to_string(k));
      // A fatal assertion in a helper leaves only that helper, so the test has to look for
      // failures itself.
      if (HasFailure()) return;
    }
  }
}

// --- Closures: which error the walk meets first ---------------------------------

TEST_F(CompileReferenceTest, ClosureErrorDependsOnTheWalk) {
  // r requires m (removed) and z; z is pushed last, so it is visited first
  // and m second: with max_candidates 2 the third id breaks the limit before
  // m is found missing.
  Add("r", "alpha root\n");
  Add("m", "missing soon\n");
  Add("z", "zeta\n");
  Link("r", "m", EdgeKind::kRequires);
  Link("r", "z", EdgeKind::kRequires);
  ASSERT_TRUE(graph_->Remove("m"));
  struct Case {
    uint64_t max_candidates;
    WorkerError required_error;
    uint64_t limit_rejected;
    uint64_t unavailable;
  };
  // The visits go r, z, m. A limit of 1 breaks at z and a limit of 2 at m, before the lookup; with
  // 3, m fits and is found missing.
  for (const Case& c : {Case{1, WorkerError::kLimitExceeded, 1, 0}, Case{2, WorkerError::kLimitExceeded, 1, 0},
                        Case{3, WorkerError::kRequiredUnavailable, 0, 1}}) {
    ContextRequest required;
    required.required = {"r"};
    required.max_candidates = c.max_candidates;
    required.max_blocks = 1;
    EXPECT_EQ(Compile(required).error(), c.required_error) << c.max_candidates;
    // The same root as a candidate is counted, not fatal.
    ContextRequest ranked = Query("alpha");
    ranked.max_candidates = c.max_candidates;
    ranked.max_blocks = 1;
    // Without expansion z cannot become a candidate, so the counters describe r alone.
    ranked.graph_depth = 0;
    auto s = Compile(ranked);
    ASSERT_TRUE(s) << c.max_candidates;
    EXPECT_EQ(s->stats.limit_rejected_roots, c.limit_rejected) << c.max_candidates;
    EXPECT_EQ(s->stats.unavailable_roots, c.unavailable) << c.max_candidates;
    EXPECT_EQ(s->stats.candidates, 1u);
    EXPECT_TRUE(s->blocks.empty());
  }
}

// --- Expansion ----------------------------------------------------------------

TEST_F(CompileReferenceTest, ExpansionStopsAtMaxCandidatesAndBringsBackDroppedDocuments) {
  // max_candidates 4 with depth 1 keeps the 2 best ranked (a, b); c is cut
  // by the cap. a's links in order: c, x, y. c comes back as an expanded
  // candidate, x fills the list, y is never reached.
  Add("a", "alpha alpha alpha\n", "s1");
  // Each document has its own source and text, so none is refused as evidence for repeating
  // another.
  Add("b", "alpha alpha\n", "s2");
  Add("c", "alpha\n", "s3");
  Add("x", "xray\n", "s4");
  Add("y", "yankee\n", "s5");
  Link("a", "c", EdgeKind::kSupports);
  Link("a", "x", EdgeKind::kSupports);
  Link("a", "y", EdgeKind::kSupports);
  ContextRequest r = Query("alpha");
  r.max_candidates = 4;
  r.max_blocks = 4;
  r.graph_depth = 1;
  StepCollector steps;
  auto s = Compile(r, &steps);
  ASSERT_TRUE(s);
  // Two ranked documents plus c and x.
  EXPECT_EQ(s->stats.candidates, 4u);
  std::map<std::string, std::vector<SelectionSignal>> signals;
  for (const SelectionStep& step : steps) signals[step.root_id] = step.signals;
  EXPECT_EQ(signals.count("y"), 0u);
  // Once alpha has its source, only the expanded roots keep a utility (half
  // their score), so both are admitted, marked as found through links.
  EXPECT_EQ(signals["c"], (std::vector<SelectionSignal>{SelectionSignal::kLexicalMatch,
                                                        SelectionSignal::kGraphExpansion}));
  EXPECT_EQ(signals["x"], (std::vector<SelectionSignal>{SelectionSignal::kGraphExpansion}));
  for (const std::string& id : CitedIds(*s)) EXPECT_NE(id, "y");
}

// --- The empty allowed set -----------------------------------------------------

TEST_F(CompileReferenceTest, EmptyAllowedSelectsNothing) {
  Add("a", "alpha\n");
  ContextRequest r = Query("alpha");
  // An empty list, not an absent one; the semantic candidate below exists but is not allowed, so
  // it earns no score.
  r.allowed = TextSet{};
  r.semantic_candidates = {"a"};
  auto s = Compile(r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->blocks.empty());
  EXPECT_EQ(s->stats.documents, 0u);
  EXPECT_EQ(s->stats.lexical_matches, 0u);
  EXPECT_EQ(s->stats.candidates, 0u);
  EXPECT_EQ(s->stats.query_terms, 1u);
  EXPECT_EQ(s->stats.covered_terms, 0u);
  // Only the count after the (absent) required roots, the final count and
  // the seal check.
  EXPECT_EQ(cache_->texts, (std::vector<std::string>{"", "", ""}));
}

// --- The omission marker counts as text of the evidence ---------------------------

TEST_F(CompileReferenceTest, MarkerCoversTheWordOmitted) {
  // alpha on lines 1 and 5 gives two windows and so a marker; the document
  // never uses the word omitted, yet the excerpt covers it.
  std::string text;
  for (int i = 0; i < 8; ++i) text += (i == 1 || i == 5) ? "alpha\n" : "line\n";
  Add("d", text);
  ContextRequest r = Query("alpha omitted");
  r.excerpt_mode = ExcerptMode::kQueryWindows;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(s->blocks[0].text, "line\nalpha\nline" + std::string(kOmissionMarker) + "line\nalpha\nline");
  EXPECT_EQ(s->stats.query_terms, 2u);
  EXPECT_EQ(s->stats.covered_terms, 2u);
  // Shown whole, the same document covers alpha alone.
  r.excerpt_mode = ExcerptMode::kFull;
  auto whole = Compile(r);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stats.covered_terms, 1u);
}

// --- Texts over the block limit ----------------------------------------------------

TEST_F(CompileReferenceTest, DocumentOverTheBlockTextLimit) {
  GraphLimits limits;
  // Raised so that the graph accepts the text and the block limit is the one that is met.
  limits.max_document_bytes = 2 << 20;
  Reset(limits);
  auto sized = [](size_t bytes) {
    std::string t = "alpha\n";
    while (t.size() < bytes) t += "zz\n";
    // The loop may overshoot by up to two bytes; resize cuts the text to the exact length.
    t.resize(bytes, 'z');
    return t;
  };
  Add("big", sized(1048577));
  Add("small", "class Alpha\n");
  ContextRequest r = Query("alpha");
  r.max_tokens = 16777216;
  // The whole text cannot be a block: every compilation that builds its
  // option fails, though the declaring document would be chosen first.
  EXPECT_EQ(Compile(r).error(), WorkerError::kIntegrity);
  // Excerpted, only the window around alpha is kept.
  r.excerpt_mode = ExcerptMode::kQueryWindows;
  auto excerpt = Compile(r);
  ASSERT_TRUE(excerpt);
  // One byte less fits whole.
  Add("big", sized(1048576));
  r.excerpt_mode = ExcerptMode::kFull;
  EXPECT_TRUE(Compile(r));
}

// --- Folded blocks are checked only by the seal --------------------------------------

TEST_F(CompileReferenceTest, FoldedBlockOverTheCitationLimitFailsTheSeal) {
  // Two roots, each requiring 16 middle documents that each require 128
  // leaves of one shared text: the leaves of both fold into one block.
  auto build = [&](const std::string& root, const std::string& source, int leaves) {
    Add(root, "alpha " + root + "\n", source);
    for (int m = 0; m * 128 < leaves; ++m) {
      std::string mid = root + "-m" + std::to_string(m);
      Add(mid, "middle " + mid + "\n", source);
      Link(root, mid, EdgeKind::kRequires);
      for (int l = m * 128; l < std::min(leaves, (m + 1) * 128); ++l) {
        std::string leaf = root + "-l" + std::to_string(l);
        Add(leaf, "shared leaf text\n", source);
        Link(mid, leaf, EdgeKind::kRequires);
      }
    }
  };
  build("r1", "s1", 2048);
  build("r2", "s2", 2048);
  ContextRequest r = Query("alpha");
  r.max_candidates = 4096;
  // Enough room: each root brings 17 blocks of its own and they share the leaf block, 35 in all.
  r.max_blocks = 64;
  r.max_tokens = 16777216;
  r.graph_depth = 0;
  // With one source per term, r1 would settle alpha and r2 would have no utility, so the leaves
  // would never fold together.
  r.evidence_per_term = 2;
  auto s = Compile(r);
  ASSERT_TRUE(s);
  size_t widest = 0;
  for (const EvidenceBlock& b : s->blocks) widest = std::max(widest, b.citations.size());
  EXPECT_EQ(widest, 4096u);
  // One more leaf: admission does not look at citations, the seal does.
  Add("r2-x", "middle r2-x\n", "s2");
  Add("r2-lx", "shared leaf text\n", "s2");
  Link("r2", "r2-x", EdgeKind::kRequires);
  Link("r2-x", "r2-lx", EdgeKind::kRequires);
  EXPECT_EQ(Compile(r).error(), WorkerError::kIntegrity);
}

// --- Empty graphs and removed documents --------------------------------------------

TEST_F(CompileReferenceTest, EmptyAndEmptiedGraphs) {
  // The first round uses an untouched graph, the second one that was filled and emptied again;
  // both must give the same answers.
  for (int emptied = 0; emptied < 2; ++emptied) {
    Reset();
    if (emptied) {
      // Free slots, terms no stored document holds, links that outlive both ends.
      Add("a", "alpha\n");
      Add("b", "class Beta\n");
      Link("a", "b", EdgeKind::kRequires);
      Link("b", "a", EdgeKind::kRelated);
      ASSERT_TRUE(graph_->Remove("a"));
      ASSERT_TRUE(graph_->Remove("b"));
    }
    ContextRequest r = Query("alpha beta");
    // Both ids lack a document, so they must be ignored, not reported as unavailable roots.
    r.semantic_candidates = {"a", "b"};
    r.excerpt_mode = ExcerptMode::kQueryWindows;
    auto s = Compile(r);
    ASSERT_TRUE(s) << emptied;
    EXPECT_TRUE(s->blocks.empty());
    // The non-zero figures are the two query terms and the 4096 available tokens.
    EXPECT_EQ(s->stats, (SelectionStats{0, 0, 0, 0, 0, 2, 0, 0, 4096, 0, 0, 0})) << emptied;
    ContextRequest required;
    required.required = {"a"};
    EXPECT_EQ(Compile(required).error(), WorkerError::kRequiredUnavailable) << emptied;
    ExpectSameAsReference(r, "emptied " + std::to_string(emptied));
  }
}

}  // namespace
}  // namespace morix
