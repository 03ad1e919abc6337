// The graph store: node slots and indexes, upsert, removal, source
// replacement and links.
#include "graph/graph.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/rules.h"
#include "common/table_hash.h"
#include "graph/document.h"
#include "graph/node_builder_internal.h"

namespace morix {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// A lookup that misses returns a reference to this one shared set, so callers can iterate the
// result without testing for absence.
const EdgeSet& EmptyEdgeSet() {
  static const EdgeSet empty;
  return empty;
}

const SourceIds& EmptySourceIds() {
  static const SourceIds empty;
  return empty;
}

}  // namespace

// A limit that is absent from `limits` leaves the default of GraphLimits in place.
GraphLimits GraphLimits::From(const Limits& limits) {
  GraphLimits g;
  if (limits.max_documents) g.max_documents = *limits.max_documents;
  if (limits.max_document_bytes) g.max_document_bytes = *limits.max_document_bytes;
  if (limits.max_total_bytes) g.max_total_bytes = *limits.max_total_bytes;
  if (limits.max_edges_per_document) g.max_edges_per_document = *limits.max_edges_per_document;
  if (limits.max_edges) g.max_edges = *limits.max_edges;
  return g;
}

Value ReplaceSummaryToValue(const ReplaceSummary& s) { return RecordValue<kReplaceSummaryFields>(s); }

std::string_view EdgeKindName(EdgeKind kind) { return kEdgeKindNames.Name(kind); }

// One counter serves every graph in the process and starts at 1. Relaxed order is enough because
// callers need distinct numbers, not ordering between other memory accesses.
uint64_t GraphStamp::Next() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The hasher of links_by_id_ keeps the raw address of the dictionary, so it depends on dict_
// staying alive. The id table starts with 16 zero entries; zero marks a free entry, and the size
// must stay a power of two because probing masks the hash.
ContextGraph::ContextGraph(std::string name, const GraphLimits& limits)
    : name_(std::move(name)),
      limits_(limits),
      dict_(std::make_shared<TermDictionary>()),
      builder_(std::make_unique<NodeBuilder>(dict_)),
      id_table_(16, 0),
      links_by_id_(0, IdHash{dict_.get()}) {}

ContextGraph::ContextGraph(ContextGraph&&) noexcept = default;

// The old nodes are dropped while their own dictionary is still in place. links_by_id_ holds
// pointers to sets inside edges_ and a hasher with the dictionary's address, so it has to move
// together with both.
ContextGraph& ContextGraph::operator=(ContextGraph&& other) noexcept {
  if (this != &other) {
    DropNodes();
    name_ = std::move(other.name_);
    limits_ = other.limits_;
    dict_ = std::move(other.dict_);
    builder_ = std::move(other.builder_);
    slots_ = std::move(other.slots_);
    free_slots_ = std::move(other.free_slots_);
    documents_ = std::move(other.documents_);
    sources_ = std::move(other.sources_);
    edges_ = std::move(other.edges_);
    reverse_ = std::move(other.reverse_);
    id_table_ = std::move(other.id_table_);
    links_by_id_ = std::move(other.links_by_id_);
    revision_ = other.revision_;
    stamp_ = std::move(other.stamp_);
    total_text_bytes_ = other.total_text_bytes_;
    edge_count_ = other.edge_count_;
    term_count_ = other.term_count_;
  }
  return *this;
}

ContextGraph::~ContextGraph() { DropNodes(); }

// Drops the nodes and their indexes only. Edges, byte total and revision keep their values, so
// this alone does not give an empty graph; the destructor needs no more, and move assignment
// overwrites the rest. A graph that was moved from has no dictionary, hence the test.
void ContextGraph::DropNodes() {
  // The postings go first: a node that is released last drops its terms,
  // and a term is only ever dropped without postings.
  if (dict_) dict_->ClearPostings();
  slots_.clear();
  free_slots_.clear();
  sources_.clear();
  id_table_.assign(16, 0);
  // documents_ owns the nodes while slots_ has raw pointers to them, so the slots are emptied
  // before the owners.
  documents_.clear();
  term_count_ = 0;
}

// A limit of zero is refused rather than read as "no limit".
Result<ContextGraph> ContextGraph::Create(std::string domain, const GraphLimits& limits) {
  if (!IsDomain(domain)) return WorkerError::kInvalidInput;
  if (limits.max_documents == 0 || limits.max_document_bytes == 0 || limits.max_total_bytes == 0 ||
      limits.max_edges_per_document == 0 || limits.max_edges == 0) {
    return WorkerError::kInvalidInput;
  }
  return ContextGraph(std::move(domain), limits);
}

Result<ContextGraph> ContextGraph::CreateProposal(const GraphLimits& limits) {
  return Create(std::string(kProposalName), limits);
}

// ---------------------------------------------------------------------------
// Reads

const DocumentNode* ContextGraph::Find(std::string_view id) const {
  if (id_table_.empty()) return nullptr;  // moved from
  // An entry holds the hash in its upper 32 bits and slot + 1 in its lower 32. Slot 0 with hash 5
  // is stored as 0x0000000500000001, and in a table of 16 its probe starts at index 5. The walk
  // ends because AddToIdTable keeps some entries zero.
  const uint64_t hash = dict_->Hash(id);
  const size_t mask = id_table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t entry = id_table_[i];
    if (entry == 0) return nullptr;
    // Different ids can share a hash, so a match here still needs the byte comparison below; on a
    // mismatch the probe goes on.
    if ((entry >> 32) == hash) {
      const DocumentNode* n = slots_[static_cast<uint32_t>(entry) - 1].node;
      if (SameBytes(n->id(), id)) return n;
    }
  }
}

// The returned reference keeps the node alive after it leaves the graph, which the raw pointer
// from Find does not. An unknown id gives an empty reference.
NodeRef ContextGraph::FindShared(std::string_view id) const {
  auto it = documents_.find(id);
  return it == documents_.end() ? NodeRef() : it->second;
}

TermId ContextGraph::FindTerm(std::string_view term) const {
  TermId id = dict_->Find(term);
  // Built but unindexed nodes may hold a term no stored document has.
  if (id == kNoTerm || dict_->Postings(id).empty()) return kNoTerm;
  return id;
}

// The span views the live list: a later removal can overwrite its entries by swapping, so it must
// not be kept across a change to the graph.
std::span<const Posting> ContextGraph::Postings(TermId term) const {
  if (!dict_->Holds(term)) return {};
  return dict_->Postings(term).view();
}

// The reference points into sources_. RemoveNode changes the set and erases it with the source's
// last document, so do not hold it across removals.
const SourceIds& ContextGraph::SourceDocuments(std::string_view source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? EmptySourceIds() : it->second;
}

const EdgeSet& ContextGraph::LinksFrom(std::string_view id) const {
  auto it = links_by_id_.find(id);
  return it == links_by_id_.end() ? EmptyEdgeSet() : *it->second;
}

// Gives incoming links of the kinds kRequires and kContradicts only, as AddEdge records no others
// in reverse_. In these sets the `target` field of an edge names the document the link comes from.
const EdgeSet& ContextGraph::ClosureLinksTo(std::string_view target) const {
  auto it = reverse_.find(target);
  return it == reverse_.end() ? EmptyEdgeSet() : it->second;
}

ContextGraph::MemoryStats ContextGraph::Memory() const {
  MemoryStats m;
  m.dictionary_bytes = dict_->MemoryBytes();
  m.position_bytes = slots_.capacity() * sizeof(Slot);
  for (const auto& [id, node] : documents_) {
    m.term_pairs += node->term_count();
    // Matches the allocation in InsertNode: 300 terms at a width of 2 take 604 bytes, the last 4
    // being padding.
    m.position_bytes += node->term_count() * node->position_width_ + 4;
    m.node_term_bytes += node->store_bytes_;
    m.text_bytes += node->text().size();
  }
  return m;
}

// ---------------------------------------------------------------------------
// Node slots and indexes

void ContextGraph::InsertNode(std::shared_ptr<DocumentNode> node) {
  // The id must not be stored at this point; Upsert and ReplaceSource remove the old node first.
  // Byte total and revision are left to the caller. The slot freed last is reused first, and the
  // array grows only when none is free.
  uint64_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    // Postings keep 30 bits of slot; that many nodes would need far more
    // memory than any machine holds, so slots never get there.
    slot = slots_.size();
  }
  node->index_ = static_cast<uint32_t>(slot);
  // NodeRef gives const access only, so this pointer is kept for writing the width, which is not
  // known until the lists have been visited.
  DocumentNode* node_mut = node.get();
  NodeRef ref(std::move(node));
  const DocumentNode* n = ref.get();

  // Positions take the fewest bytes the longest list needs; a position
  // only ever moves down (a removal swaps the last posting into a hole),
  // so the width stays enough for the node's lifetime.
  const size_t m = n->term_count();
  // The first pass notes each position in a scratch buffer, because the packed width depends on
  // the largest of them; the second pass packs them.
  position_scratch_.resize(m);
  uint32_t max_position = 0;
  for (size_t k = 0; k < m; ++k) {
    // Entries and list tails lie all over memory; ask for them early.
    if (k + 16 < m) dict_->PrefetchEntry(n->TermAt(k + 16));
    if (k + 8 < m) dict_->PrefetchPostingTail(n->TermAt(k + 8));
    PostingList& list = dict_->Postings(n->TermAt(k));
    // term_count_ counts terms with at least one posting: the first posting raises it here, and
    // the removal of the last one lowers it in RemoveNode.
    if (list.empty()) ++term_count_;
    // The size before the push is the index the new posting will have.
    const auto pos = static_cast<uint32_t>(list.size());
    position_scratch_[k] = pos;
    max_position = std::max(max_position, pos);
    list.PushBack(Posting::Make(slot, n->WeightAt(k)));
  }
  // A largest position of 255 fits in 1 byte, while 256 makes every position of this node take 2.
  const uint8_t width = max_position <= 0xFF ? 1 : max_position <= 0xFFFF ? 2 : max_position <= 0xFFFFFF ? 3 : 4;
  node_mut->position_width_ = width;
  auto positions = std::make_unique_for_overwrite<uint8_t[]>(m * width + 4);
  std::memset(positions.get() + m * width, 0, 4);  // the padding is read, never used
  for (size_t k = 0; k < m; ++k) DocumentNode::WritePacked(positions.get(), width, k, position_scratch_[k]);

  auto src = sources_.find(n->source());
  if (src == sources_.end()) src = sources_.emplace(std::string(n->source()), SourceIds()).first;
  src->second.insert(n->id());
  // The map now owns the node, so `n` stays valid for the steps below.
  documents_.emplace(n->id(), std::move(ref));

  if (slot == slots_.size()) {
    slots_.push_back(Slot{n, std::move(positions)});
  } else {
    slots_[slot] = Slot{n, std::move(positions)};
  }
  AddToIdTable(n->id(), slot);
}

void ContextGraph::AddToIdTable(std::string_view id, uint64_t slot) {
  // An empty table has no usable mask, and doubling its size would still give zero.
  if (id_table_.empty()) id_table_.assign(16, 0);
  // Keeps at least a quarter of the table free so that every probe meets a zero entry. With 16
  // entries it grows once document_count() is 12, since 13 * 4 = 52 is more than 48.
  if ((document_count() + 1) * 4 > id_table_.size() * 3) GrowIdTable();
  const uint64_t hash = dict_->Hash(id);
  const size_t mask = id_table_.size() - 1;
  size_t i = hash & mask;
  while (id_table_[i] != 0) i = (i + 1) & mask;
  // Adding 1 to the slot keeps the entry for slot 0 with hash 0 from looking like a free one.
  id_table_[i] = (hash << 32) | (slot + 1);
}

// Doubling keeps the size a power of two, as the mask requires.
void ContextGraph::GrowIdTable() {
  RehashProbedTable(id_table_, id_table_.size() * 2);
}

void ContextGraph::RemoveNode(std::string_view id) {
  // An unknown id is a no-op, which lets Upsert call this for new documents too. Links, byte total
  // and revision are not touched here.
  auto it = documents_.find(id);
  if (it == documents_.end()) return;
  // Holds the node (and so `id`, which may view it) until the end.
  NodeRef ref = std::move(it->second);
  const DocumentNode* n = ref.get();
  const uint64_t slot = n->index();
  // The entry is found by its full value, hash and slot, so another id with the same hash is not
  // taken for it.
  EraseProbedSlot(id_table_, (uint64_t{dict_->Hash(n->id())} << 32) | (slot + 1));
  documents_.erase(it);

  auto src = sources_.find(n->source());
  src->second.erase(n->id());
  if (src->second.empty()) sources_.erase(src);

  // Swap-remove each posting; the posting moved into the hole gets its
  // new position recorded in its own slot, found by one binary search.
  Slot& entry = slots_[slot];
  const size_t m = n->term_count();
  const uint8_t width = n->position_width_;
  auto position = [](const Slot& s, size_t k) {
    return DocumentNode::ReadPacked(s.positions.get(), s.node->position_width_, k);
  };
  for (size_t k = 0; k < m; ++k) {
    // As in InsertNode: entries first, then the two postings each swap
    // touches, well before they are needed.
    if (k + 16 < m) dict_->PrefetchEntry(n->TermAt(k + 16));
    if (k + 8 < m) {
      const PostingList& ahead = dict_->Postings(n->TermAt(k + 8));
      __builtin_prefetch(ahead.data() + DocumentNode::ReadPacked(entry.positions.get(), width, k + 8), 1);
      __builtin_prefetch(ahead.data() + ahead.size() - 1);
    }
    const TermId term = n->TermAt(k);
    PostingList& list = dict_->Postings(term);
    const uint32_t pos = position(entry, k);
    const size_t last = list.size() - 1;
    // With 5 postings and pos 1, posting 4 is copied to index 1, its node records position 1 for
    // this term, and the tail is popped. When the posting is already last, only the pop is needed.
    if (pos != last) {
      const Posting moved = list[last];
      list[pos] = moved;
      Slot& other = slots_[moved.slot()];
      DocumentNode::WritePacked(other.positions.get(), other.node->position_width_, other.node->LocalIndex(term), pos);
    }
    list.PopBack();
    if (list.empty()) --term_count_;
  }
  // The slot stays in the array with no node, so the slot numbers in other nodes' postings remain
  // right.
  entry.node = nullptr;
  entry.positions.reset();
  free_slots_.push_back(slot);
}

// ---------------------------------------------------------------------------
// Upsert and removal

Result<uint64_t> ContextGraph::CheckUpsertLimits(const Document& doc, const DocumentNode* stored, uint64_t total,
                                                 uint64_t count, uint64_t revision) const {
  // The text being replaced is credited first: with a total of 100, a stored text of 30 and a new
  // one of 50, the new total is 120.
  const uint64_t old_len = stored ? stored->text().size() : 0;
  const uint64_t base = total >= old_len ? total - old_len : 0;
  const uint64_t len = doc.text.size();
  // Tested before the addition, which would otherwise wrap and pass the limits below.
  if (len > kMaxU64 - base) return WorkerError::kLimitExceeded;
  const uint64_t new_total = base + len;
  if (len > limits_.max_document_bytes) return WorkerError::kLimitExceeded;
  if (new_total > limits_.max_total_bytes) return WorkerError::kLimitExceeded;
  // A replacement does not raise the count, so it is allowed even when the graph is full.
  if (!stored && count >= limits_.max_documents) return WorkerError::kLimitExceeded;
  // A text has at most one line per byte, so only a start line within its
  // length of the largest value needs the lines counted.
  if (doc.start_line > kMaxU64 - len) {
    const uint64_t lines = CountLines(doc.text);  // at least 1: the text is not blank
    // The last line's number must fit in 64 bits. Three lines may start at 2^64 - 3 at the latest,
    // which numbers the last one 2^64 - 1; a fourth line would overflow.
    if (lines > 0 && doc.start_line > kMaxU64 - (lines - 1)) return WorkerError::kLimitExceeded;
  }
  if (revision == kMaxU64) return WorkerError::kLimitExceeded;
  return new_total;
}

Result<bool> ContextGraph::Upsert(Document doc) {
  // The stamp is renewed before any test, so calls that fail or change nothing renew it as well.
  // The other mutating methods do the same.
  stamp_.Renew();
  MORIX_TRY(ValidateDocument(doc));
  const DocumentNode* stored = Find(doc.id);
  // An identical document returns false and leaves the revision alone.
  if (stored && stored->document() == doc) return false;
  auto new_total = CheckUpsertLimits(doc, stored, total_text_bytes_, documents_.size(), revision_);
  if (!new_total) return new_total.error();
  // The new node is built before the old one is removed, so a failed build leaves the stored
  // document in place. `doc` is moved from here on, which is why the id is then read from the
  // node.
  auto node = builder_->Build(std::move(doc));
  if (!node) return node.error();
  RemoveNode((*node)->id());
  InsertNode(std::move(*node));
  total_text_bytes_ = *new_total;
  ++revision_;
  return true;
}

// Links from and to the id stay in the edge indexes; only the document and its postings go.
Result<bool> ContextGraph::Remove(std::string_view id) {
  stamp_.Renew();
  const DocumentNode* stored = Find(id);
  if (!stored) return false;
  if (revision_ == kMaxU64) return WorkerError::kLimitExceeded;
  // The length is read before the removal, which may free the node.
  const uint64_t len = stored->text().size();
  total_text_bytes_ = total_text_bytes_ >= len ? total_text_bytes_ - len : 0;
  RemoveNode(id);
  ++revision_;
  return true;
}

// ---------------------------------------------------------------------------
// Source replacement

Result<ReplaceSummary> ContextGraph::ReplaceSource(std::string_view source, std::vector<Document> docs) {
  stamp_.Renew();
  if (!IsLabelText(source)) return WorkerError::kInvalidInput;
  if (docs.size() > limits_.max_documents) return WorkerError::kLimitExceeded;

  // Every document is tested as an upsert into an empty graph with the
  // same limits (a scratch graph) would test it, digests included, before
  // anything here changes; the nodes are built only once all tests have
  // passed, each right before it is indexed. Ids are distinct within the
  // list, so such a scratch graph never meets a stored id, its count stays
  // below max_documents and its revision is far from the last one.
  struct Pending {
    Document* doc;
    DocumentDigests digests;
  };
  ReplaceSummary summary;
  std::unordered_set<std::string_view, TextHash> met;  // views into `docs`, which outlives every use
  met.reserve(docs.size());
  std::unordered_set<std::string_view, TextHash> unchanged_ids;
  std::vector<Pending> pending;
  uint64_t batch_bytes = 0;
  uint64_t scratch_total = 0;

  for (Document& doc : docs) {
    if (doc.source != source) return WorkerError::kInvalidInput;
    // An id that occurs twice in the list refuses the whole batch.
    if (!met.insert(doc.id).second) return WorkerError::kInvalidInput;
    if (doc.text.size() > kMaxU64 - batch_bytes) return WorkerError::kLimitExceeded;
    // Unchanged texts count too, because stored_bytes below covers all of the source's stored
    // texts. If the source holds 10 and 20 bytes, and the list repeats the first and adds a text
    // of 5, a total of 100 becomes 100 - 30 + 15 = 85.
    batch_bytes += doc.text.size();
    if (const DocumentNode* stored = Find(doc.id)) {
      // An id stored under another source cannot be taken over by this one.
      if (stored->source() != source) return WorkerError::kInvalidInput;
      if (stored->document() == doc) {
        ++summary.unchanged;
        // This views the stored node's id, which stays valid because unchanged nodes are never
        // among those removed below.
        unchanged_ids.insert(stored->id());
        continue;
      }
      ++summary.replaced;
    } else {
      ++summary.inserted;
    }
    MORIX_TRY(ValidateDocument(doc));
    auto new_scratch_total = CheckUpsertLimits(doc, nullptr, scratch_total, pending.size(), 0);
    if (!new_scratch_total) return new_scratch_total.error();
    auto digests = DigestDocumentAndText(doc);
    if (!digests) return digests.error();
    // The pointer into `docs` stays good because the vector is not resized or reordered; only
    // `pending` is sorted.
    pending.push_back(Pending{&doc, std::move(*digests)});
    scratch_total = *new_scratch_total;
  }

  const SourceIds& stored_ids = SourceDocuments(source);
  uint64_t stored_bytes = 0;
  for (std::string_view id : stored_ids) {
    if (!met.count(id)) ++summary.removed;
    if (const DocumentNode* n = Find(id)) stored_bytes += n->text().size();
  }
  // Nothing differs, so the revision is reported as it stands and not raised.
  if (summary.inserted == 0 && summary.replaced == 0 && summary.removed == 0) {
    summary.revision = revision_;
    return summary;
  }

  if (stored_bytes > total_text_bytes_) return WorkerError::kLimitExceeded;
  uint64_t new_total = total_text_bytes_ - stored_bytes;
  if (batch_bytes > kMaxU64 - new_total) return WorkerError::kLimitExceeded;
  new_total += batch_bytes;
  if (new_total > limits_.max_total_bytes) return WorkerError::kLimitExceeded;
  // Stored documents of this source are subtracted before the list is added: 10 documents, 3 of
  // them from the source, and a list of 5 give 12.
  if (documents_.size() - stored_ids.size() + docs.size() > limits_.max_documents) {
    return WorkerError::kLimitExceeded;
  }
  if (revision_ == kMaxU64) return WorkerError::kLimitExceeded;

  // Replaced and removed nodes go in byte order of their ids, then the new
  // ones come in byte order, so the smallest new id takes the slot freed
  // last.
  std::vector<NodeRef> leaving;
  // The last error return is behind us, so the changes below run to the end. The nodes are
  // collected first because each RemoveNode alters the set that stored_ids refers to and may erase
  // it.
  for (std::string_view id : stored_ids) {
    if (!unchanged_ids.count(id)) leaving.push_back(FindShared(id));
  }
  for (const NodeRef& node : leaving) RemoveNode(node->id());
  // Releases the old nodes before the new ones are built, unless a caller of FindShared still
  // holds them.
  leaving.clear();
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.doc->id < b.doc->id; });
  for (Pending& p : pending) InsertNode(builder_->Build(std::move(*p.doc), p.digests));

  total_text_bytes_ = new_total;
  // The whole batch counts as one revision, however many documents it changed.
  ++revision_;
  summary.revision = revision_;
  return summary;
}

// ---------------------------------------------------------------------------
// Links

bool ContextGraph::HasEdge(std::string_view from, EdgeKind kind, std::string_view to) const {
  auto it = edges_.find(from);
  return it != edges_.end() && it->second.find(EdgeKey{kind, to}) != it->second.end();
}

// The edge must be absent, as the count is raised without looking at the result of the insert.
// Link checks this with HasEdge.
void ContextGraph::AddEdge(std::string_view from, EdgeKind kind, std::string_view to) {
  auto it = edges_.find(from);
  if (it == edges_.end()) {
    it = edges_.emplace(std::string(from), EdgeSet()).first;
    // The key comes from the string stored in edges_, not from the caller's view, and the value
    // points to the set stored beside it.
    links_by_id_.emplace(it->first, &it->second);
  }
  it->second.insert(Edge{kind, std::string(to)});
  if (kind == EdgeKind::kRequires || kind == EdgeKind::kContradicts) {
    auto r = reverse_.find(to);
    if (r == reverse_.end()) r = reverse_.emplace(std::string(to), EdgeSet()).first;
    // The reverse entry swaps the ends: it is filed under `to` and names `from` as its target.
    r->second.insert(Edge{kind, std::string(from)});
  }
  ++edge_count_;
}

void ContextGraph::EraseEdge(std::string_view from, EdgeKind kind, std::string_view to) {
  // Copies first: `from` or `to` may view a key erased below.
  const std::string origin(from);
  const std::string target(to);
  auto it = edges_.find(origin);
  // The edge must exist: the result of find is used untested, here and for reverse_ below. Callers
  // test HasEdge first.
  it->second.erase(it->second.find(EdgeKey{kind, target}));
  if (it->second.empty()) {
    // The entry pointing to the set goes before the set itself. No origin keeps an empty set, a
    // rule RestoreEdges also enforces.
    links_by_id_.erase(origin);
    edges_.erase(it);
  }
  if (kind == EdgeKind::kRequires || kind == EdgeKind::kContradicts) {
    auto r = reverse_.find(target);
    r->second.erase(r->second.find(EdgeKey{kind, origin}));
    if (r->second.empty()) reverse_.erase(r);
  }
  --edge_count_;
}

Result<bool> ContextGraph::Link(std::string_view from, std::string_view to, EdgeKind kind) {
  stamp_.Renew();
  if (from == to) return WorkerError::kInvalidInput;
  if (!Contains(from)) return WorkerError::kInvalidInput;
  if (!Contains(to)) return WorkerError::kInvalidInput;
  // A kContradicts link is stored as two edges, one each way; for other kinds the reverse is
  // treated as already present.
  const bool symmetric = kind == EdgeKind::kContradicts;
  const bool have_forward = HasEdge(from, kind, to);
  const bool have_reverse = !symmetric || HasEdge(to, kind, from);
  if (have_forward && have_reverse) return false;
  // Counts the edges to be written: 1 for a kRequires link, 2 for a new kContradicts link, or 1 if
  // half of that pair exists.
  const uint64_t fresh = (have_forward ? 0 : 1) + (have_reverse ? 0 : 1);
  if (edge_count_ > kMaxU64 - fresh || edge_count_ + fresh > limits_.max_edges) return WorkerError::kLimitExceeded;
  if (!have_forward && LinksFrom(from).size() >= limits_.max_edges_per_document) return WorkerError::kLimitExceeded;
  // The reverse edge belongs to `to`, so it counts against that document's own limit.
  if (!have_reverse && LinksFrom(to).size() >= limits_.max_edges_per_document) return WorkerError::kLimitExceeded;
  if (revision_ == kMaxU64) return WorkerError::kLimitExceeded;
  // All tests are done by now, so neither edge of a pair is written if the other would be refused.
  // Both together raise the revision by one.
  if (!have_forward) AddEdge(from, kind, to);
  if (!have_reverse) AddEdge(to, kind, from);
  ++revision_;
  return true;
}

Result<bool> ContextGraph::Unlink(std::string_view from, std::string_view to, EdgeKind kind) {
  stamp_.Renew();
  // Only the edge is looked up, not the documents, so links of a removed document can still be
  // taken away.
  if (!HasEdge(from, kind, to)) return false;
  if (revision_ == kMaxU64) return WorkerError::kLimitExceeded;
  // Copies first: a caller may pass views into the edge the erase frees.
  const std::string origin(from);
  const std::string target(to);
  EraseEdge(origin, kind, target);
  // Removing either direction of a kContradicts link removes the other as well.
  if (kind == EdgeKind::kContradicts && HasEdge(target, kind, origin)) EraseEdge(target, kind, origin);
  ++revision_;
  return true;
}

Status ContextGraph::RestoreEdges(EdgeIndex edges) {
  // Limits are tested before integrity, and edges_ is assigned only after every test, so a refused
  // set leaves the current links as they were. Targets need not be stored documents, and the
  // revision is not changed.
  stamp_.Renew();
  uint64_t total = 0;
  for (const auto& [origin, set] : edges) {
    if (set.size() > kMaxU64 - total) return WorkerError::kLimitExceeded;
    total += set.size();
  }
  if (total > limits_.max_edges) return WorkerError::kLimitExceeded;
  for (const auto& [origin, set] : edges) {
    if (set.size() > limits_.max_edges_per_document) return WorkerError::kLimitExceeded;
  }
  for (const auto& [origin, set] : edges) {
    if (!IsIdentifier(origin) || set.empty()) return WorkerError::kIntegrity;
    for (const Edge& e : set) {
      if (!IsIdentifier(e.target) || e.target == origin) return WorkerError::kIntegrity;
      if (e.kind == EdgeKind::kContradicts) {
        // Each kContradicts edge needs its mirror: if a names b, then b must name a with the same
        // kind.
        auto back = edges.find(e.target);
        if (back == edges.end() || back->second.find(EdgeKey{EdgeKind::kContradicts, origin}) == back->second.end()) {
          return WorkerError::kIntegrity;
        }
      }
    }
  }
  edges_ = std::move(edges);
  edge_count_ = total;
  links_by_id_.clear();
  // The pointers are taken after the move, from the sets where they now live in edges_.
  for (const auto& [origin, set] : edges_) links_by_id_.emplace(origin, &set);
  RebuildReverseLinks();
  return Ok();
}

// Recomputes from edges_ the index that AddEdge and EraseEdge otherwise keep up to date, so its
// choice of kinds must match theirs.
void ContextGraph::RebuildReverseLinks() {
  reverse_.clear();
  for (const auto& [origin, set] : edges_) {
    for (const Edge& e : set) {
      if (e.kind != EdgeKind::kRequires && e.kind != EdgeKind::kContradicts) continue;
      auto r = reverse_.find(e.target);
      if (r == reverse_.end()) r = reverse_.emplace(e.target, EdgeSet()).first;
      r->second.insert(Edge{e.kind, origin});
    }
  }
}

}  // namespace morix
