// Putting back a journaled write. The journal appends a write after it has
// changed the core; when the append is refused for size alone (the
// checkpoint over its limit, the database full), the write must leave no
// trace, so what it may change is saved before it runs and put back after.
//
//   WriteUndo undo = SaveSourceWrite(core, "src/a");
//   auto receipt = ReplaceSourceCas(core, "src/a", expected, docs, provenance);
//   if (receipt && append_refused_for_size) MORIX_TRY(UndoWrite(core, std::move(undo)));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/sources/core.h"

namespace morix::broker {

// What a write may change, as it was before the write. Documents are held
// by their shared nodes, so saving costs no copy of their texts.
struct WriteUndo {
  uint64_t graph_revision = 0;
  uint64_t provenance_bytes = 0;
  std::map<std::string, std::optional<SourceEntry>, std::less<>> entries;  // none: no entry yet

  struct SourceDocuments {
    std::string source;
    std::vector<NodeRef> nodes;
  };
  std::optional<SourceDocuments> documents;

  struct Link {
    std::string from, to;
    EdgeKind kind = EdgeKind::kRequires;
    bool forward = false;  // from -> to was held
    bool reverse = false;  // to -> from was held (contradicts only)
    std::map<std::string, std::optional<EdgeOwner>, std::less<>> owners;
  };
  std::optional<Link> link;

  std::optional<std::pair<std::string, PendingReplace>> transaction;
  std::optional<std::pair<std::string, Proposal>> proposal;
};

// Before a replacement of `source`: its entry and its documents.
WriteUndo SaveSourceWrite(const BrokerCore& core, std::string_view source);

// Before a link change: the link both ways, the edge owners of its ends
// and the entries of `sources` (the write's expected sources).
WriteUndo SaveEdgeWrite(const BrokerCore& core, std::string_view from, std::string_view to, EdgeKind kind,
                        const RevisionMap& sources);

// Also the open transaction or the proposal the write consumes or changes,
// when the core holds it.
void SaveTransaction(WriteUndo& undo, const BrokerCore& core, std::string_view id);
void SaveProposal(WriteUndo& undo, const BrokerCore& core, std::string_view id);

// Puts back everything saved: documents, links, edge owners, entries and
// versions, the registry's provenance sum, the graph revision, the
// transaction and the proposal. The graph steps re-install what was there,
// so they pass every check they passed before; should one refuse all the
// same, its kind is returned and the core is left as far as it got.
BrokerStatus UndoWrite(BrokerCore& core, WriteUndo undo);

}  // namespace morix::broker
