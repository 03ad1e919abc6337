/*
 * Saves the parts of a BrokerCore that one write can touch and installs them again if the write
 * has to be withdrawn. The save functions only read the core, so they must run before the write.
 * SaveSourceWrite or SaveEdgeWrite begins the record, and SaveTransaction and SaveProposal add to
 * it. UndoWrite consumes the record, doing the graph steps that can fail before it touches source
 * entries, the provenance sum, transactions or proposals.
 */
#include "broker/sources/undo.h"

namespace morix::broker {
namespace {

// A name without an entry is saved as nullopt rather than skipped, so that UndoWrite erases an
// entry the write created.
void SaveEntry(WriteUndo& undo, const BrokerCore& core, std::string_view name) {
  auto found = core.sources.find(name);
  undo.entries.emplace(std::string(name),
                       found == core.sources.end() ? std::nullopt : std::optional<SourceEntry>(found->second));
}

// UndoWrite puts both counters back whatever else the record holds, so a record not begun here
// would reset them to zero.
WriteUndo Base(const BrokerCore& core) {
  WriteUndo undo;
  undo.graph_revision = core.graph.revision();
  undo.provenance_bytes = core.provenance_bytes;
  return undo;
}

bool Holds(const ContextGraph& graph, std::string_view from, EdgeKind kind, std::string_view to) {
  const EdgeSet& set = graph.LinksFrom(from);
  return set.find(EdgeKey{kind, to}) != set.end();
}

// Makes the link's presence equal `held`, whatever the write did to it, so placing a link that is
// already right changes nothing.
void Place(EdgeIndex& edges, const std::string& from, EdgeKind kind, const std::string& to, bool held) {
  if (held) {
    edges[from].insert(Edge{kind, to});
    return;
  }
  // Uses find rather than operator[], which would add an empty set for an id without links. A set
  // emptied by the erase is dropped too, so no id is left with an empty set.
  auto set = edges.find(from);
  if (set == edges.end()) return;
  set->second.erase(Edge{kind, to});
  if (set->second.empty()) edges.erase(set);
}

}  // namespace

WriteUndo SaveSourceWrite(const BrokerCore& core, std::string_view source) {
  WriteUndo undo = Base(core);
  SaveEntry(undo, core, source);
  WriteUndo::SourceDocuments docs{std::string(source), {}};
  for (std::string_view id : core.graph.SourceDocuments(source)) docs.nodes.push_back(core.graph.FindShared(id));
  // Set even when the source has no documents: UndoWrite then replaces the source with an empty
  // list, which takes out what the write added.
  undo.documents = std::move(docs);
  return undo;
}

WriteUndo SaveEdgeWrite(const BrokerCore& core, std::string_view from, std::string_view to, EdgeKind kind,
                        const RevisionMap& sources) {
  WriteUndo undo = Base(core);
  for (const auto& [name, revision] : sources) SaveEntry(undo, core, name);
  // The reverse link is looked up only for kContradicts. For other kinds `reverse` stays false
  // without meaning that the link is absent.
  WriteUndo::Link link{std::string(from), std::string(to), kind, Holds(core.graph, from, kind, to),
                       kind == EdgeKind::kContradicts && Holds(core.graph, to, kind, from), {}};
  for (std::string_view end : {from, to}) {
    auto record = core.edge_owners.find(end);
    link.owners.emplace(std::string(end), record == core.edge_owners.end()
                                              ? std::nullopt
                                              : std::optional<EdgeOwner>(record->second));
  }
  undo.link = std::move(link);
  return undo;
}

void SaveTransaction(WriteUndo& undo, const BrokerCore& core, std::string_view id) {
  auto found = core.source_transactions.find(id);
  // Unlike SaveEntry, an id that is not found leaves the field unset, and UndoWrite then leaves
  // that map alone.
  if (found != core.source_transactions.end()) undo.transaction.emplace(found->first, found->second);
}

void SaveProposal(WriteUndo& undo, const BrokerCore& core, std::string_view id) {
  auto found = core.proposals.find(id);
  if (found != core.proposals.end()) undo.proposal.emplace(found->first, found->second);
}

BrokerStatus UndoWrite(BrokerCore& core, WriteUndo undo) {
  if (undo.link) {
    const WriteUndo::Link& l = *undo.link;
    // The link map is put back whole: a link may end at an id that is no
    // longer a document, which Link would refuse.
    EdgeIndex edges = core.graph.edges();
    Place(edges, l.from, l.kind, l.to, l.forward);
    // The kind check matters: if a and b require each other, `reverse` was saved as false without
    // a lookup, and placing it would erase the link from b to a.
    if (l.kind == EdgeKind::kContradicts) Place(edges, l.to, l.kind, l.from, l.reverse);
    MORIX_TRY(core.graph.RestoreEdges(std::move(edges)));
    for (auto& [id, owner] : undo.link->owners) {
      if (owner) {
        core.edge_owners.insert_or_assign(id, std::move(*owner));
      } else {
        core.edge_owners.erase(id);
      }
    }
  }
  if (undo.documents) {
    std::vector<Document> docs;
    docs.reserve(undo.documents->nodes.size());
    for (const NodeRef& node : undo.documents->nodes) docs.push_back(node->document());
    // From the old revision, so that a write that took the counter to its
    // end can still be put back.
    core.graph.SetRevision(undo.graph_revision);
    auto replaced = core.graph.ReplaceSource(undo.documents->source, std::move(docs));
    if (!replaced) return replaced.error();
  }
  // Needed after the graph steps, which may have moved the counter. For a record without documents
  // this is the only place it is put back.
  core.graph.SetRevision(undo.graph_revision);
  for (auto& [name, entry] : undo.entries) {
    if (entry) {
      core.sources.insert_or_assign(name, std::move(*entry));
    } else {
      core.sources.erase(name);
    }
  }
  core.provenance_bytes = undo.provenance_bytes;
  // insert_or_assign covers both cases: a write that removed the transaction and one that changed
  // it in place.
  if (undo.transaction) core.source_transactions.insert_or_assign(undo.transaction->first, std::move(undo.transaction->second));
  if (undo.proposal) core.proposals.insert_or_assign(undo.proposal->first, std::move(undo.proposal->second));
  return {};
}

}  // namespace morix::broker
