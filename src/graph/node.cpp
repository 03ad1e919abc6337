// DocumentNode reads, the node builder and declaration extraction.
#include "graph/node_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "graph/document.h"
#include "graph/node_builder_internal.h"
#include "graph/terms_scan.h"

namespace morix {
namespace {

// Turns a document into an immutable node holding its terms, the lines they occur on and its
// declared names, and answers queries on that node. The builder scans the text and then the source
// label, collecting document-local terms in a reusable hash table. It then swaps these for
// dictionary ids, sorts by id and packs everything into one byte buffer, which lookups later
// decode with binary searches. The build steps share scratch state on the builder and depend on
// their order. A node holds one dictionary reference per term until it is destroyed.
bool IsDeclaringKeyword(std::string_view w) {
  // Length and first letter settle almost every word before a comparison.
  switch (w.size()) {
    case 2: return w[0] == 'f' && w[1] == 'n';
    case 3: return w[0] == 'd' && SameBytes(w, "def");
    case 4: return w[0] == 'e' && SameBytes(w, "enum");
    case 5: return (w[0] == 'c' && SameBytes(w, "class")) || (w[0] == 't' && SameBytes(w, "trait"));
    case 6: return w[0] == 's' && SameBytes(w, "struct");
    case 8: return w[0] == 'f' && SameBytes(w, "function");
    case 9: return w[0] == 'i' && SameBytes(w, "interface");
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

  // The keyword test runs after the report, so a keyword that follows a keyword is itself reported
  // and still announces the next word: `struct class Foo` yields both `class` and `Foo`. Words
  // past the eighth change nothing until the line ends.
  void Word(std::string_view w, uint8_t form) {
    if (words_in_line >= kMaxWordsPerLine) return;
    if (prev_keyword) on_name(w, form);
    prev_keyword = IsDeclaringKeyword(w);
    ++words_in_line;
  }
  void LineEnd() {
    words_in_line = 0;
    prev_keyword = false;
  }
};

// Sorts keys by their high 32 bits, which are distinct and at most `max`:
// a radix sort over just the bits `max` uses, in as few passes of at
// most 8 bits as they need. With about a hundred keys a comparison sort
// mispredicts half its branches.
void SortByHighHalf(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare, uint32_t max) {
  // `__builtin_clz(0)` is undefined, hence the test. A maximum of 0 with distinct high halves
  // means at most one key, which needs no sorting.
  const unsigned bits = max == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(max));
  const unsigned passes = (bits + 7) / 8;
  if (passes == 0) return;
  // Bits are spread evenly over the passes. A `max` of 1000 uses 10 bits, so 2 passes of 5 bits
  // each.
  const unsigned width = (bits + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << width) - 1;
  spare.resize(keys.size());
  for (unsigned p = 0; p < passes; ++p) {
    const unsigned shift = 32 + p * width;
    // One entry more than the 256 possible digits, because counts are stored one place up. The
    // prefix sum below then leaves in `at[d]` the position of the first key with digit d.
    uint32_t at[257];
    std::fill(at, at + mask + 2, 0u);
    for (uint64_t k : keys) ++at[((k >> shift) & mask) + 1];
    for (uint64_t d = 0; d < mask; ++d) at[d + 1] += at[d];
    // Keys are placed in their current order, so each pass is stable and keeps the order set by
    // the lower digits. Swapping after the pass means the result ends in `keys`, whatever the
    // number of passes.
    for (uint64_t k : keys) spare[at[(k >> shift) & mask]++] = k;
    keys.swap(spare);
  }
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<uint64_t> LineList::FirstAtLeast(uint64_t lo) const {
  size_t a = 0;
  size_t b = size_;
  while (a < b) {
    const size_t mid = a + (b - a) / 2;
    if ((*this)[mid] < lo) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  if (a == size_) return std::nullopt;
  return (*this)[a];
}

// Gives back the single reference that `NodeBuilder::Build` took for each distinct term.
DocumentNode::~DocumentNode() {
  if (dict_) {
    for (uint32_t k = 0; k < term_count_; ++k) dict_->Release(TermAt(k));
  }
}

namespace {

// The index of `term` among `n` ascending ids of `W` bytes, or n.
template <unsigned W>
size_t SearchIds(const uint8_t* ids, size_t n, TermId term) {
  // A shift by 32 bits would be undefined for `W` of 4, so that width gets its full mask
  // separately.
  constexpr uint32_t kMask = W >= 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * W)) - 1;
  auto at = [ids](size_t i) {
    uint32_t v;
    // Loads four bytes whatever the width and masks off the neighbours, which puts the low byte
    // first. For the last ids the load can run past the array, so the buffer has to end in
    // padding.
    std::memcpy(&v, ids + W * i, 4);
    return v & kMask;
  };
  // An id too large for `W` bytes cannot be stored here.
  if (term > kMask) return n;
  size_t lo = 0;
  size_t len = n;
  // Halves the range without an early exit on a match. `lo` moves only onto ids not above `term`,
  // so the one candidate left needs a final equality test. Five ids shrink as 5, 3, 2, 1.
  while (len > 1) {
    const size_t half = len / 2;
    if (at(lo + half) <= term) lo += half;
    len -= half;
  }
  return len == 1 && at(lo) == term ? lo : n;
}

}  // namespace

// Ids that fit in one byte less than the node's width form a prefix stored at that smaller width;
// the rest follow at full width. With a width of 2, term 200 is searched among the one-byte ids
// and term 300 among the two-byte ids. The boundary must match the one `Build` uses to count
// `narrow`.
size_t DocumentNode::LocalIndex(TermId term) const {
  const uint8_t w = id_width_;
  if (w >= 2 && term < (TermId{1} << (8 * (w - 1)))) {
    const size_t n = narrow_;
    size_t k;
    switch (w) {
      case 2: k = SearchIds<1>(term_ids(), n, term); break;
      case 3: k = SearchIds<2>(term_ids(), n, term); break;
      default: k = SearchIds<3>(term_ids(), n, term); break;
    }
    return k == n ? kNotHere : k;
  }
  const size_t n = term_count_ - narrow_;
  const uint8_t* ids = wide_ids();
  size_t k;
  switch (w) {
    case 1: k = SearchIds<1>(ids, n, term); break;
    case 2: k = SearchIds<2>(ids, n, term); break;
    case 3: k = SearchIds<3>(ids, n, term); break;
    default: k = SearchIds<4>(ids, n, term); break;
  }
  // The search was relative to the wide part, so the narrow count is added to get the index shared
  // by the metadata and value arrays.
  return k == n ? kNotHere : k + narrow_;
}

// Decodes the metadata byte: weight in bits 0-1, presence in lines in bit 2, presence in the
// source in bit 3 and the form of the line list in bits 4-5. The returned line list may point into
// this node's buffer, so it must not outlive the node.
TermOccurrence DocumentNode::OccurrenceAt(size_t k) const {
  const uint8_t meta = term_meta()[k];
  TermOccurrence occ;
  occ.weight = meta & 3u;
  occ.in_lines = (meta >> 2) & 1u;
  occ.in_source = (meta >> 3) & 1u;
  switch ((meta >> 4) & 3u) {
    case 0:
      if (occ.in_lines) occ.lines = LineList::Single(0);
      break;
    case 1:
      occ.lines = LineList::Single(ValueAt(k));
      break;
    default: {
      // The value counts pool elements, not bytes. With two-byte elements, value 10 puts the count
      // at byte 20 and the first line at byte 22.
      const uint8_t* at = line_pool() + size_t{ValueAt(k)} * line_width_;
      const uint32_t n = LineList::Read(at, line_width_, 0);
      occ.lines = LineList::Packed(at + line_width_, n, line_width_);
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
  out.reserve(term_count_);
  for (size_t k = 0; k < term_count_; ++k) out.emplace_back(dict_->Text(TermAt(k)), OccurrenceAt(k));
  // Terms are stored by id, which says nothing about their spelling, so byte order needs a sort
  // here.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Relies on `Build` having sorted the names. They are stored lowercased and compared byte for
// byte, so a `name` with capitals that were lowered on storing is not found.
bool DocumentNode::Declares(std::string_view name) const {
  return std::binary_search(declarations_.begin(), declarations_.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

TextSet ExtractDeclarations(std::string_view text) {
  TextSet names;
  std::string scratch;
  auto on_name = [&](std::string_view w, uint8_t form) {
    // The lowered word may live in `scratch`, which the next call can overwrite, so it is copied
    // into `names` at once.
    names.emplace_back(terms_internal::LowerPiece(w, form, scratch));
  };
  struct Sink {
    DeclarationTracker<decltype(on_name)&> tracker;
    void Piece(std::string_view, uint8_t) {}
    void Word(std::string_view w, uint8_t form) { tracker.Word(w, form); }
    void LineEnd() { tracker.LineEnd(); }
  } sink{{on_name}};
  terms_internal::ScanTerms<false>(text, sink);
  SortUnique(names);
  return names;
}

// Up to 8 bytes, the key together with the length identifies the term exactly, so no text
// comparison is needed. `parse` is covered by the overlapping halves `pars` and `arse`. Longer
// terms get a hash, which can collide.
inline uint64_t NodeBuilder::TermKey(std::string_view term) const {
  const char* p = term.data();
  const size_t n = term.size();
  if (n >= 4 && n <= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return (uint64_t{hi} << 32) | lo;
  }
  if (n < 4) {
    if (n == 0) return 0;
    // First, middle and last byte cover every length from 1 to 3; shorter terms merely repeat a
    // byte.
    return uint64_t{static_cast<unsigned char>(p[0])} | (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
           (uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  }
  return TableHash(term, seed_);
}

// Doubles the part of the table in use, which can be smaller than the allocated vector. Occupied
// slots are copied out and zeroed first, since the new mask changes their home positions.
void NodeBuilder::GrowLocalTable() {
  const size_t size = 2 * (local_mask_ + 1);
  std::vector<LocalSlot> moved;
  moved.reserve(used_slots_.size());
  for (uint32_t at : used_slots_) {
    moved.push_back(local_table_[at]);
    local_table_[at] = LocalSlot{0, 0, 0};
  }
  if (local_table_.size() < size) local_table_.resize(size, LocalSlot{0, 0, 0});
  local_mask_ = size - 1;
  used_slots_.clear();
  for (const LocalSlot& slot : moved) {
    // The moved terms are distinct, so finding an empty slot is enough and no keys are compared.
    size_t i = SlotOf(slot.key, slot.len, local_mask_);
    while (local_table_[i].local_plus1 != 0) i = (i + 1) & local_mask_;
    local_table_[i] = slot;
    used_slots_.push_back(static_cast<uint32_t>(i));
  }
}

uint32_t NodeBuilder::AddLocal(std::string_view term, uint64_t key, size_t slot) {
  const auto len = static_cast<uint32_t>(term.size());
  // Keeps the table at most half full, so probing always meets an empty slot. With 64 slots, 32
  // terms fit and the 33rd doubles the table.
  if ((locals_.size() + 1) * 2 > local_mask_ + 1) {
    GrowLocalTable();
    // Growth moved the entries, so the slot the caller found no longer applies and is searched for
    // again.
    slot = SlotOf(key, len, local_mask_);
    while (local_table_[slot].local_plus1 != 0) slot = (slot + 1) & local_mask_;
  }
  const auto local = static_cast<uint32_t>(locals_.size());
  locals_.push_back(Local{static_cast<uint32_t>(text_.size()), len, kNoTerm, 0, 0, 0, 0, 0, false});
  text_.append(term);
  // The index is stored plus one so that 0 can mark an empty slot.
  local_table_[slot] = LocalSlot{key, len, local + 1};
  used_slots_.push_back(static_cast<uint32_t>(slot));
  return local;
}

// Finds the term by linear probing or adds it at the first empty slot, returning its index in
// `locals_`. Key and length settle a match up to 8 bytes; beyond that the stored text decides.
inline uint32_t NodeBuilder::LocalFor(std::string_view term) {
  const uint64_t key = TermKey(term);
  const auto len = static_cast<uint32_t>(term.size());
  const size_t mask = local_mask_;
  for (size_t i = SlotOf(key, len, mask);; i = (i + 1) & mask) {
    const LocalSlot& slot = local_table_[i];
    if (slot.local_plus1 == 0) return AddLocal(term, key, i);
    if (slot.key == key && slot.len == len) {
      if (len <= 8) return slot.local_plus1 - 1;
      const Local& l = locals_[slot.local_plus1 - 1];
      if (SameBytes(std::string_view(text_.data() + l.text_at, l.text_len), term)) return slot.local_plus1 - 1;
    }
  }
}

inline void NodeBuilder::Piece(std::string_view piece, uint8_t form) {
  const uint32_t local = LocalFor(form == terms_internal::kFormAsIs ? piece
                                                                   : terms_internal::LowerPiece(piece, form, scratch_));
  Local& l = locals_[local];
  // The weight is the occurrence count capped at 3; summing per-line
  // counts capped at 3 and capping again gives the same number.
  if (l.count < 3) ++l.count;
  // Source occurrences add to the weight but have no line, so they leave the line fields alone.
  if (in_source_) {
    l.in_source = true;
    return;
  }
  if (l.last_line_plus1 != line_ + 1) {
    l.last_line_plus1 = line_ + 1;
    // The first line is kept in the local; only later ones are hits.
    if (l.line_count == 0) {
      l.first_line = line_;
    } else {
      hits_.push_back(LineHit{local, line_});
    }
    ++l.line_count;
  }
}

inline void NodeBuilder::Word(std::string_view word, uint8_t form) {
  // Applies the same rule as `DeclarationTracker`, so both must change together. Words of the
  // source label declare nothing.
  if (in_source_ || words_in_line_ >= kMaxWordsPerLine) return;
  if (prev_keyword_) declared_.emplace_back(terms_internal::LowerPiece(word, form, scratch_));
  prev_keyword_ = IsDeclaringKeyword(word);
  ++words_in_line_;
}

inline void NodeBuilder::LineEnd() {
  ++line_;
  words_in_line_ = 0;
  prev_keyword_ = false;
}

Result<std::shared_ptr<DocumentNode>> NodeBuilder::Build(Document doc) {
  // Digests are taken while `doc` is still intact, because the next call moves it away.
  auto digests = DigestDocumentAndText(doc);
  if (!digests) return digests.error();
  return Build(std::move(doc), *digests);
}

std::shared_ptr<DocumentNode> NodeBuilder::Build(Document doc, const DocumentDigests& digests) {
  // Nodes may be built on any thread.
  static std::atomic<uint64_t> next_serial{1};
  auto node = std::make_shared<DocumentNode>(DocumentNode::BuildKey());
  node->serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  node->document_ = std::move(doc);
  node->digest_ = digests.digest;
  node->text_digest_ = digests.text_digest;
  node->dict_ = dict_;

  // Sized for this document (about one new term per 16 bytes, half
  // full), so a large document met earlier does not spread the probes of
  // small ones over a large, cold table.
  size_t table = 64;
  while (table < node->document_.text.size() / 8) table *= 2;
  if (local_table_.size() < table) local_table_.resize(table, LocalSlot{0, 0, 0});
  // Only the first `table` slots are probed, even when the vector is larger. A text of 10000 bytes
  // starts with 2048 slots.
  local_mask_ = table - 1;
  locals_.clear();
  text_.clear();
  hits_.clear();
  declared_.clear();
  line_ = 0;
  words_in_line_ = 0;
  prev_keyword_ = false;
  in_source_ = false;
  terms_internal::ScanTerms<false>(node->document_.text, *this);
  // Taken before the source is scanned, because line ends reported in that scan would also advance
  // `line_`.
  const uint64_t lines = uint64_t{line_} + 1;  // an upper bound: the last line may lack a line feed
  in_source_ = true;
  terms_internal::ScanTerms<false>(node->document_.source, *this);
  in_source_ = false;
  // Zeroes only the occupied slots, so the cost follows the number of terms. The next build
  // expects an entirely empty table.
  for (uint32_t i : used_slots_) local_table_[i] = LocalSlot{0, 0, 0};
  used_slots_.clear();

  // The graph-wide ids, looked up together.
  const size_t m = locals_.size();
  batch_texts_.resize(m);
  batch_hashes_.resize(m);
  batch_ids_.resize(m);
  for (size_t i = 0; i < m; ++i) {
    // These views point into `text_`, so nothing may be appended to it until the dictionary lookup
    // is done.
    batch_texts_[i] = std::string_view(text_).substr(locals_[i].text_at, locals_[i].text_len);
    batch_hashes_[i] = dict_->Hash(batch_texts_[i]);
  }
  dict_->FindOrAddMany(batch_texts_.data(), batch_hashes_.data(), m, batch_ids_.data());
  for (size_t i = 0; i < m; ++i) {
    locals_[i].id = batch_ids_[i];
    // One reference per distinct term, matched by the release in the node's destructor.
    dict_->AddRef(batch_ids_[i]);
  }

  SortUnique(declared_);
  node->declarations_.assign(std::make_move_iterator(declared_.begin()), std::make_move_iterator(declared_.end()));

  // Term id in the high half, local index in the low half: sorting the
  // keys sorts the locals by id.
  order_.resize(m);
  TermId max_id = 0;
  for (uint32_t i = 0; i < m; ++i) {
    order_[i] = (uint64_t{locals_[i].id} << 32) | i;
    max_id = std::max(max_id, locals_[i].id);
  }
  SortByHighHalf(order_, order_spare_, max_id);

  // Pool elements are wide enough for every line index and list length;
  // ids and values take the fewest bytes their largest needs.
  const uint8_t width = lines <= 0xFF ? 1 : lines <= 0xFFFF ? 2 : 4;
  size_t pool_elems = 0;
  uint64_t max_value = 0;
  for (const Local& l : locals_) {
    if (l.line_count >= 2) {
      max_value = std::max<uint64_t>(max_value, pool_elems);
      pool_elems += 1 + l.line_count;
    } else if (l.line_count == 1) {
      max_value = std::max<uint64_t>(max_value, l.first_line);
    }
  }
  auto bytes_for = [](uint64_t v) -> uint8_t { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4; };
  const uint8_t id_width = bytes_for(max_id);
  uint32_t narrow = 0;
  if (id_width >= 2) {
    // Ids are sorted, so those that fit in one byte less form a prefix. With a largest id of 70000
    // the width is 3, and ids below 65536 take 2 bytes.
    const uint64_t limit = uint64_t{1} << (8 * (id_width - 1));
    while (narrow < m && (order_[narrow] >> 32) < limit) ++narrow;
  }
  // Two bits of each value live in its meta byte.
  const uint8_t data_width = max_value < 4 ? 0 : max_value <= 0x3FF ? 1 : max_value <= 0x3FFFF ? 2 : max_value <= 0x3FFFFFF ? 3 : 4;
  // Each narrow id saves one byte, hence the subtraction: 10 ids of width 2 with 4 narrow ones
  // take 16 bytes. The last 4 bytes are the padding that four-byte loads need.
  const size_t bytes = (size_t{id_width} + 1 + data_width) * m - narrow + pool_elems * width + 4;
  node->store_bytes_ = bytes;
  node->store_ = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  std::memset(node->store_.get() + bytes - 4, 0, 4);  // the padding is read, never used
  node->term_count_ = static_cast<uint32_t>(m);
  node->id_width_ = id_width;
  node->narrow_ = narrow;
  node->data_width_ = data_width;
  node->line_width_ = width;
  uint8_t* ids = node->store_.get();
  uint8_t* wide = ids + static_cast<size_t>(id_width - 1) * narrow;
  uint8_t* meta = ids + size_t{id_width} * m - narrow;
  uint8_t* data = meta + m;
  uint8_t* pool = data + size_t{data_width} * m;
  auto put = [&](uint32_t at, uint32_t v) { DocumentNode::WritePacked(pool, width, at, v); };

  uint32_t pool_at = 0;
  for (size_t k = 0; k < m; ++k) {
    // The cast keeps the low half of the key, which is the local index.
    Local& l = locals_[static_cast<uint32_t>(order_[k])];
    uint8_t form = 0;
    uint32_t value = 0;
    if (l.line_count == 1 && l.first_line != 0) {
      form = 1;
      value = l.first_line;
    } else if (l.line_count >= 2) {
      form = 2;
      value = pool_at;
      put(pool_at, l.line_count);
      put(pool_at + 1, l.first_line);
      // The count and first line are written now, and `pool_at` becomes the cursor for the
      // remaining lines. A list of 3 lines starting at element 10 has its count at 10, its first
      // line at 11 and later lines from 12; the next list starts at 14.
      l.pool_at = pool_at + 2;
      pool_at += 1 + l.line_count;
    }
    if (k < narrow) {
      DocumentNode::WritePacked(ids, id_width - 1, k, l.id);
    } else {
      DocumentNode::WritePacked(wide, id_width, k - narrow, l.id);
    }
    if (data_width > 0) DocumentNode::WritePacked(data, data_width, k, value);
    const unsigned high = data_width >= 4 ? 0 : value >> (8 * data_width);
    meta[k] = static_cast<uint8_t>(l.count | (l.line_count > 0 ? 4u : 0u) | (l.in_source ? 8u : 0u) |
                                   (static_cast<unsigned>(form) << 4) | (high << 6));
  }
  // Hits come in line order, so each list fills in ascending order; every
  // hit belongs to a term of two lines or more.
  for (const LineHit& h : hits_) put(locals_[h.local].pool_at++, h.line);
  return node;
}

}  // namespace morix
