// ContextGraph: the per-domain document store with one revision counter,
// its term, source and link indexes, and the operations that change it
// (upsert, removal, source replacement, links). Single-threaded: one
// thread owns a graph and everything read from it.
//
//   auto g = ContextGraph::Create("docs", GraphLimits{});
//   Result<bool> stored = g->Upsert(Document{"guide", "src/guide.md", "Hello\n", 1});
//   for (Posting p : g->Postings("hello")) Use(g->NodeAt(p.slot())->id(), p.weight());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/records.h"
#include "common/error.h"
#include "common/value.h"
#include "graph/node_internal.h"
#include "graph/term_dictionary_internal.h"

namespace morix {

// The five bounds of a graph, each at least 1.
struct GraphLimits {
  uint64_t max_documents = 100000;
  uint64_t max_document_bytes = 262144;
  uint64_t max_total_bytes = 268435456;
  uint64_t max_edges_per_document = 128;
  uint64_t max_edges = 1000000;

  // The first five counts of `limits`, absent ones at their defaults.
  static GraphLimits From(const Limits& limits);
  bool operator==(const GraphLimits&) const = default;
};

// What a source replacement did; `revision` is the graph's after the call.
struct ReplaceSummary {
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t removed = 0;
  uint64_t unchanged = 0;
  uint64_t revision = 0;

  bool operator==(const ReplaceSummary&) const = default;
};
inline constexpr auto kReplaceSummaryFields = Fields<ReplaceSummary>(
    Field<&ReplaceSummary::inserted>("inserted"), Field<&ReplaceSummary::replaced>("replaced"),
    Field<&ReplaceSummary::removed>("removed"), Field<&ReplaceSummary::unchanged>("unchanged"),
    Field<&ReplaceSummary::revision>("revision"));
Value ReplaceSummaryToValue(const ReplaceSummary& summary);

// "requires", "contradicts", "supports", "related".
std::string_view EdgeKindName(EdgeKind kind);

// One link entry: its kind and the document at its other end.
struct Edge {
  EdgeKind kind = EdgeKind::kRequires;
  std::string target;

  bool operator==(const Edge&) const = default;
};
struct EdgeKey {
  EdgeKind kind;
  std::string_view target;
};
// Kind value first, then target bytes (a prefix first).
struct EdgeLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.kind != b.kind) return a.kind < b.kind;
    return std::string_view(a.target) < std::string_view(b.target);
  }
};
using EdgeSet = std::set<Edge, EdgeLess>;
// Origin id -> the entries leaving it; no origin maps to an empty set.
using EdgeIndex = std::map<std::string, EdgeSet, std::less<>>;

using NodeRef = std::shared_ptr<const DocumentNode>;
// Id -> node; keys view the node's own id.
using DocumentMap = std::map<std::string_view, NodeRef, std::less<>>;
// The ids of one source, viewing the nodes' ids.
using SourceIds = std::set<std::string_view, std::less<>>;
using SourceIndex = std::map<std::string, SourceIds, std::less<>>;

class NodeBuilder;

// A value no other graph state of this process has had: issued afresh on
// construction, on every move (both sides) and on every call that may change
// the graph, so equal stamps mean the very same contents.
class GraphStamp {
 public:
  GraphStamp() : value_(Next()) {}
  GraphStamp(GraphStamp&& other) noexcept : value_(Next()) { other.Renew(); }
  GraphStamp& operator=(GraphStamp&& other) noexcept {
    value_ = Next();
    other.Renew();
    return *this;
  }
  GraphStamp(const GraphStamp&) = delete;
  GraphStamp& operator=(const GraphStamp&) = delete;

  void Renew() { value_ = Next(); }
  uint64_t value() const { return value_; }

 private:
  static uint64_t Next();
  uint64_t value_;
};

class ContextGraph {
 public:
  static constexpr std::string_view kProposalName = "proposal-validation";

  // InvalidInput for a domain that is empty or over 256 bytes, or a 0 limit.
  static Result<ContextGraph> Create(std::string domain, const GraphLimits& limits);
  // An empty graph named "proposal-validation".
  static Result<ContextGraph> CreateProposal(const GraphLimits& limits);

  ContextGraph(ContextGraph&&) noexcept;
  ContextGraph& operator=(ContextGraph&&) noexcept;
  ContextGraph(const ContextGraph&) = delete;
  ContextGraph& operator=(const ContextGraph&) = delete;
  ~ContextGraph();

  // --- Changes. Every failure leaves the graph exactly as it was. ---

  // True when stored or replaced, false when the identical document is
  // already stored; InvalidInput, LimitExceeded or Integrity.
  Result<bool> Upsert(Document doc);
  // True when a stored document was removed; LimitExceeded at the last
  // revision. Links naming the id stay.
  Result<bool> Remove(std::string_view id);
  // Makes the documents of `source` equal to `docs` in one revision step.
  Result<ReplaceSummary> ReplaceSource(std::string_view source, std::vector<Document> docs);
  // True when at least one entry was added (`contradicts` adds both ways).
  Result<bool> Link(std::string_view from, std::string_view to, EdgeKind kind);
  // True when the entry was removed (with its reverse for `contradicts`).
  Result<bool> Unlink(std::string_view from, std::string_view to, EdgeKind kind);
  // Installs a stored link map in place of the current links; the revision
  // stays. LimitExceeded for the total or a set over the per-document
  // bound, then Integrity for a bad id, an empty set, a self link or a
  // `contradicts` entry without its reverse.
  Status RestoreEdges(EdgeIndex edges);
  // Recovery only: the revision a restored graph had when it was stored.
  void SetRevision(uint64_t revision) {
    stamp_.Renew();
    revision_ = revision;
  }

  // --- Reads. Views and pointers stay valid until the graph changes. ---

  const std::string& name() const { return name_; }
  uint64_t revision() const { return revision_; }
  // Changes whenever the graph may have (see GraphStamp); for caches of
  // what is derived from it.
  uint64_t stamp() const { return stamp_.value(); }
  const GraphLimits& limits() const { return limits_; }
  uint64_t total_text_bytes() const { return total_text_bytes_; }
  uint64_t edge_count() const { return edge_count_; }

  const DocumentNode* Find(std::string_view id) const;
  NodeRef FindShared(std::string_view id) const;
  bool Contains(std::string_view id) const { return documents_.find(id) != documents_.end(); }
  // In id byte order.
  const DocumentMap& documents() const { return documents_; }
  size_t document_count() const { return documents_.size(); }

  // Slots are dense and reused last-freed-first; nullptr for a free slot.
  const DocumentNode* NodeAt(uint64_t slot) const {
    return slot < slots_.size() ? slots_[slot].node : nullptr;
  }
  size_t slot_count() const { return slots_.size(); }

  // The id of a term some stored document holds, or kNoTerm.
  TermId FindTerm(std::string_view term) const;
  std::string_view TermText(TermId term) const { return dict_->Holds(term) ? dict_->Text(term) : std::string_view(); }
  // One posting per stored document holding the term, in no fixed order.
  std::span<const Posting> Postings(TermId term) const;
  std::span<const Posting> Postings(std::string_view term) const { return Postings(FindTerm(term)); }
  // Number of distinct terms held by stored documents.
  size_t term_count() const { return term_count_; }

  // The ids of `source` in byte order (empty when it has none).
  const SourceIds& SourceDocuments(std::string_view source) const;
  const SourceIndex& sources() const { return sources_; }

  // The entries leaving `id` in (kind, target) order (empty when none).
  const EdgeSet& LinksFrom(std::string_view id) const;
  const EdgeIndex& edges() const { return edges_; }
  bool edges_empty() const { return edges_.empty(); }
  // The `requires` and `contradicts` entries that point at `target`, each
  // as (kind, origin), in (kind, origin) order.
  const EdgeSet& ClosureLinksTo(std::string_view target) const;

  // Bytes held by the index structures (measurements; walks every node).
  struct MemoryStats {
    size_t term_pairs = 0;        // (term, document) occurrences
    size_t node_term_bytes = 0;   // per-node term arrays and line pools
    size_t dictionary_bytes = 0;  // term entries, table, postings
    size_t position_bytes = 0;    // per-slot posting positions
    size_t text_bytes = 0;
  };
  MemoryStats Memory() const;

 private:
  struct Slot {
    const DocumentNode* node = nullptr;
    // Element k: where the node's k-th term sits in that term's postings,
    // node->position_width_ bytes wide, then 4 bytes of padding.
    std::unique_ptr<uint8_t[]> positions;
  };

  ContextGraph(std::string name, const GraphLimits& limits);

  Result<uint64_t> CheckUpsertLimits(const Document& doc, const DocumentNode* stored, uint64_t total,
                                     uint64_t count, uint64_t revision) const;
  void InsertNode(std::shared_ptr<DocumentNode> node);
  void RemoveNode(std::string_view id);
  bool HasEdge(std::string_view from, EdgeKind kind, std::string_view to) const;
  void AddEdge(std::string_view from, EdgeKind kind, std::string_view to);
  void EraseEdge(std::string_view from, EdgeKind kind, std::string_view to);
  void RebuildReverseLinks();
  void DropNodes();
  void AddToIdTable(std::string_view id, uint64_t slot);
  void GrowIdTable();

  // Hashes ids with the dictionary's per-process seed.
  struct IdHash {
    const TermDictionary* dict;
    size_t operator()(std::string_view id) const { return dict->Hash(id); }
  };

  std::string name_;
  GraphLimits limits_;
  std::shared_ptr<TermDictionary> dict_;
  std::unique_ptr<NodeBuilder> builder_;
  std::vector<Slot> slots_;
  std::vector<uint64_t> free_slots_;
  std::vector<uint32_t> position_scratch_;
  DocumentMap documents_;
  SourceIndex sources_;
  EdgeIndex edges_;
  EdgeIndex reverse_;  // target -> (kind, origin) for requires/contradicts
  // Hashed views of documents_ and edges_ for the lookups selection makes
  // on every candidate. Ids: linear probing, each entry id hash << 32 |
  // (slot + 1), 0 when empty, at most three quarters full; 8 bytes a
  // document where a map node took 48. Edges: keys view the map's keys.
  std::vector<uint64_t> id_table_;
  std::unordered_map<std::string_view, const EdgeSet*, IdHash> links_by_id_;
  uint64_t revision_ = 0;
  GraphStamp stamp_;
  uint64_t total_text_bytes_ = 0;
  uint64_t edge_count_ = 0;
  size_t term_count_ = 0;
};

}  // namespace morix
