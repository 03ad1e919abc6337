// The growing selection: blocks folded by text, their lines rendered once
// and again only after a fold, coverage and the evidence record.
#include "select/selection_internal.h"

#include <iterator>

#include "select/citation_order.h"
#include "select/evidence_line.h"
#include "select/root_evidence_internal.h"

namespace morix::compile_internal {

std::vector<Citation> PendingBlock::citations() const {
  return built ? built->citations : std::vector<Citation>{FullCitation(*node)};
}

void PendingBlock::AppendLine(std::string& out) const {
  if (built) {
    AppendEvidenceLine(out, *built);
  } else {
    AppendFullDocumentLine(out, *node);
  }
}

Selection::Selection(size_t slot_count, const QueryTerms& terms)
    : terms_(terms), selected_(slot_count, 0), evidence_(terms.size()) {}

void Selection::Merge(EvidenceBlock block, const DocumentNode& d) {
  auto note_coverage = [&](const EvidenceBlock& b, const Citation& c) {
    TermMask m = CitationCoverage(terms_, d, c, b.text);
    TermMask& have = coverage_[d.index()];
    TermMask fresh = m & ~have;
    have |= m;
    if (fresh) gained_.emplace_back(&d, fresh);
    // A term is satisfied once a selected document that declares it covers it.
    satisfied_ |= have & terms_.DeclaredTerms(d);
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

void Selection::UpdateEvidence() {
  // Only (document, term) pairs new to the coverage can change the record.
  std::sort(gained_.begin(), gained_.end(), [](const auto& a, const auto& b) { return IdLess(a.first, b.first); });
  for (size_t i = 0; i < gained_.size();) {
    const DocumentNode* d = gained_[i].first;
    TermMask m = 0;
    for (; i < gained_.size() && gained_[i].first == d; ++i) m |= gained_[i].second;
    for (size_t t = 0; t < terms_.size(); ++t) {
      if (!(m & TermBit(t))) continue;
      TermEvidence& e = evidence_[t];
      if (e.Seen(*d)) continue;
      e.sources.push_back(d->source());
      e.text_digests.push_back(d->raw_text_digest());
    }
  }
  gained_.clear();
}

uint64_t Selection::covered_terms() const {
  uint64_t covered = 0;
  for (const TermEvidence& e : evidence_) covered += e.sources.empty() ? 0 : 1;
  return covered;
}

void Selection::RefreshLines() {
  for (size_t i : stale_lines_) {
    block_lines_[i].clear();
    AppendEvidenceLine(block_lines_[i], blocks_[i]);
    stale_[i] = 0;
  }
  stale_lines_.clear();
}

std::string Selection::Render() {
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

std::optional<std::string> Selection::RenderWith(const std::vector<PendingBlock>& blocks, uint64_t max_blocks) {
  // Each pending block folds into the selection's block of equal text, or is
  // appended (and later pending blocks of equal text fold into it). Texts are
  // found by hash: a closure may hold thousands of long, similar texts.
  std::vector<std::pair<size_t, std::vector<Citation>>> folds;  // block index, added citations
  std::unordered_map<size_t, size_t> fold_of;                    // block index -> entry of folds
  std::vector<size_t> appended;                                  // positions in `blocks`
  std::vector<std::vector<Citation>> appended_extra;
  std::unordered_map<std::string_view, size_t, TextHash> appended_of;  // text -> entry of appended
  for (size_t k = 0; k < blocks.size(); ++k) {
    std::string_view text = blocks[k].text();
    if (auto it = block_index_.find(text); it != block_index_.end()) {
      std::vector<Citation> add = blocks[k].citations();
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
      std::vector<Citation> add = blocks[k].citations();
      std::vector<Citation>& to = appended_extra[a->second];
      to.insert(to.end(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
    }
  }
  if (blocks_.size() + appended.size() > max_blocks) return std::nullopt;
  RefreshLines();
  std::string out;
  std::sort(folds.begin(), folds.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0, f = 0; i < blocks_.size(); ++i) {
    if (i) out.push_back('\n');
    if (f < folds.size() && folds[f].first == i) {
      AppendMergedEvidenceLine(out, blocks_[i].text, blocks_[i].citations, std::move(folds[f].second));
      ++f;
    } else {
      out.append(block_lines_[i]);
    }
  }
  for (size_t a = 0; a < appended.size(); ++a) {
    const PendingBlock& p = blocks[appended[a]];
    if (!out.empty()) out.push_back('\n');  // lines are never empty
    if (!appended_extra[a].empty()) {
      AppendMergedEvidenceLine(out, p.text(), p.citations(), std::move(appended_extra[a]));
    } else {
      p.AppendLine(out);
    }
  }
  return out;
}

std::vector<EvidenceBlock> Selection::TakeBlocks() {
  std::vector<EvidenceBlock> out(std::make_move_iterator(blocks_.begin()), std::make_move_iterator(blocks_.end()));
  blocks_.clear();
  block_lines_.clear();
  stale_.clear();
  stale_lines_.clear();
  block_index_.clear();
  return out;
}

}  // namespace morix::compile_internal
