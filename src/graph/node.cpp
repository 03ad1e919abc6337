// DocumentNode reads, the node builder and declaration extraction.
#include "graph/node.h"

#include <algorithm>
#include <cstring>

#include "graph/document.h"
#include "graph/node_builder.h"
#include "graph/terms_scan.h"

namespace morix {
namespace {

bool IsDeclaringKeyword(std::string_view w) {
  switch (w.size()) {
    case 2: return w == "fn";
    case 3: return w == "def";
    case 4: return w == "enum";
    case 5: return w == "class" || w == "trait";
    case 6: return w == "struct";
    case 8: return w == "function";
    case 9: return w == "interface";
    default: return false;
  }
}

constexpr uint32_t kMaxWordsPerLine = 8;

// Follows the words of each line; `on_name` gets each declared word as
// written.
template <class OnName>
struct DeclarationTracker {
  OnName on_name;
  uint32_t words_in_line = 0;
  bool prev_keyword = false;

  void Word(std::string_view w, bool non_ascii) {
    if (words_in_line >= kMaxWordsPerLine) return;
    if (prev_keyword) on_name(w, non_ascii);
    prev_keyword = IsDeclaringKeyword(w);
    ++words_in_line;
  }
  void LineEnd() {
    words_in_line = 0;
    prev_keyword = false;
  }
};

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<uint64_t> LineList::FirstAtLeast(uint64_t lo) const {
  if (size_ == 0) return std::nullopt;
  if (!many_) return one_ >= lo ? std::optional<uint64_t>(one_) : std::nullopt;
  const uint32_t* end = many_ + size_;
  const uint32_t* it = std::lower_bound(many_, end, lo, [](uint32_t v, uint64_t x) { return v < x; });
  if (it == end) return std::nullopt;
  return *it;
}

DocumentNode::~DocumentNode() {
  if (dict_) {
    for (TermId id : term_ids_) dict_->Release(id);
  }
}

size_t DocumentNode::LocalIndex(TermId term) const {
  auto it = std::lower_bound(term_ids_.begin(), term_ids_.end(), term);
  if (it == term_ids_.end() || *it != term) return kNotHere;
  return static_cast<size_t>(it - term_ids_.begin());
}

TermOccurrence DocumentNode::OccurrenceAt(size_t k) const {
  const uint8_t meta = term_meta_[k];
  TermOccurrence occ;
  occ.weight = meta & 3u;
  occ.in_lines = (meta >> 2) & 1u;
  occ.in_source = (meta >> 3) & 1u;
  switch ((meta >> 4) & 3u) {
    case 0:
      if (occ.in_lines) occ.lines = LineList::Single(0);
      break;
    case 1:
      occ.lines = LineList::Single(term_data_[k]);
      break;
    default: {
      const uint32_t at = term_data_[k];
      occ.lines = LineList::Many(line_pool_.data() + at + 1, line_pool_[at]);
    }
  }
  return occ;
}

std::optional<TermOccurrence> DocumentNode::FindTerm(TermId term) const {
  size_t k = LocalIndex(term);
  if (k == kNotHere) return std::nullopt;
  return OccurrenceAt(k);
}

std::optional<TermOccurrence> DocumentNode::FindTerm(std::string_view term) const {
  if (!dict_) return std::nullopt;
  TermId id = dict_->Find(term);
  if (id == kNoTerm) return std::nullopt;
  return FindTerm(id);
}

std::vector<std::pair<std::string_view, TermOccurrence>> DocumentNode::SortedTerms() const {
  std::vector<std::pair<std::string_view, TermOccurrence>> out;
  out.reserve(term_ids_.size());
  for (size_t k = 0; k < term_ids_.size(); ++k) out.emplace_back(dict_->Text(term_ids_[k]), OccurrenceAt(k));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool DocumentNode::Declares(std::string_view name) const {
  return std::binary_search(declarations_.begin(), declarations_.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

TextSet ExtractDeclarations(std::string_view text) {
  TextSet names;
  std::string scratch;
  auto on_name = [&](std::string_view w, bool non_ascii) {
    names.emplace_back(terms_internal::LowerPiece(w, non_ascii, scratch));
  };
  struct Sink {
    DeclarationTracker<decltype(on_name)&> tracker;
    void Piece(std::string_view, bool) {}
    void Word(std::string_view w, bool non_ascii) { tracker.Word(w, non_ascii); }
    void LineEnd() { tracker.LineEnd(); }
  } sink{{on_name}};
  terms_internal::ScanTerms<false>(text, sink);
  SortUnique(names);
  return names;
}

void NodeBuilder::Piece(std::string_view piece, bool non_ascii) {
  std::string_view term = terms_internal::LowerPiece(piece, non_ascii, scratch_);
  const TermId id = dict_->FindOrAdd(term);
  uint32_t& mark = dict_->Mark(id);
  if (mark == 0) {
    dict_->AddRef(id);
    locals_.push_back(Local{id, 0, 0, 0, 0, 0, false});
    mark = static_cast<uint32_t>(locals_.size());
  }
  const uint32_t local = mark - 1;
  Local& l = locals_[local];
  // The weight is the occurrence count capped at 3; summing per-line
  // counts capped at 3 and capping again gives the same number.
  if (l.count < 3) ++l.count;
  if (in_source_) {
    l.in_source = true;
    return;
  }
  if (l.last_line_plus1 != line_ + 1) {
    l.last_line_plus1 = line_ + 1;
    if (l.line_count == 0) l.first_line = line_;
    ++l.line_count;
    hits_.push_back(LineHit{local, line_});
  }
}

void NodeBuilder::Word(std::string_view word, bool non_ascii) {
  if (in_source_ || words_in_line_ >= kMaxWordsPerLine) return;
  if (prev_keyword_) declared_.emplace_back(terms_internal::LowerPiece(word, non_ascii, scratch_));
  prev_keyword_ = IsDeclaringKeyword(word);
  ++words_in_line_;
}

void NodeBuilder::LineEnd() {
  ++line_;
  words_in_line_ = 0;
  prev_keyword_ = false;
}

Result<std::unique_ptr<DocumentNode>> NodeBuilder::Build(Document doc) {
  auto digests = DigestDocumentAndText(doc);
  if (!digests) return digests.error();

  std::unique_ptr<DocumentNode> node(new DocumentNode());
  node->document_ = std::move(doc);
  std::memcpy(node->digest_.data(), digests->digest.data(), node->digest_.size());
  std::memcpy(node->text_digest_.data(), digests->text_digest.data(), node->text_digest_.size());
  node->dict_ = dict_;

  locals_.clear();
  hits_.clear();
  declared_.clear();
  line_ = 0;
  words_in_line_ = 0;
  prev_keyword_ = false;
  in_source_ = false;
  terms_internal::ScanTerms<false>(node->document_.text, *this);
  in_source_ = true;
  terms_internal::ScanTerms<false>(node->document_.source, *this);
  in_source_ = false;

  SortUnique(declared_);
  node->declarations_.assign(std::make_move_iterator(declared_.begin()), std::make_move_iterator(declared_.end()));

  std::vector<uint32_t> order(locals_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return locals_[a].id < locals_[b].id; });

  const size_t m = order.size();
  node->term_ids_.reserve(m);
  node->term_data_.reserve(m);
  node->term_meta_.reserve(m);
  size_t pool_size = 0;
  for (const Local& l : locals_) {
    if (l.line_count >= 2) pool_size += 1 + l.line_count;
  }
  node->line_pool_.resize(pool_size);
  uint32_t pool_at = 0;
  for (uint32_t local : order) {
    Local& l = locals_[local];
    uint8_t form = 0;
    uint32_t data = 0;
    if (l.line_count == 1 && l.first_line != 0) {
      form = 1;
      data = l.first_line;
    } else if (l.line_count >= 2) {
      form = 2;
      data = pool_at;
      l.pool_at = pool_at + 1;
      node->line_pool_[pool_at] = l.line_count;
      pool_at += 1 + l.line_count;
    }
    const uint8_t meta = static_cast<uint8_t>(l.count | (l.line_count > 0 ? 4u : 0u) | (l.in_source ? 8u : 0u) |
                                              (static_cast<unsigned>(form) << 4));
    node->term_ids_.push_back(l.id);
    node->term_data_.push_back(data);
    node->term_meta_.push_back(meta);
    dict_->Mark(l.id) = 0;
  }
  // Hits come in line order, so each list fills in ascending order.
  for (const LineHit& h : hits_) {
    Local& l = locals_[h.local];
    if (l.line_count >= 2) node->line_pool_[l.pool_at++] = h.line;
  }
  return node;
}

}  // namespace morix
