// Writing sources under compare-and-set: the replacement of a source's whole
// document list with its provenance, and the setting of one link owned by
// the sources of its ends. Every write names the revision it expects; a write
// that changes something raises the version by exactly 1. Each operation
// makes all its checks before its first change, and a failing graph step
// changes nothing, so a failure leaves the registry, the edge owners and the
// graph as they were.
//
//   BrokerResult<ReplaceReceipt> r = ReplaceSourceCas(core, "src/a", expected, docs, provenance);
//   BrokerResult<RevisionMap> m = SetEdgeCas(core, "a1", "b1", EdgeKind::kRequires, true, {{"src/a", rev}});
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/sources/core.h"
#include "common/value.h"

namespace morix::broker {

inline constexpr uint64_t kMaxRelationRecordBytes = 8192;

// The source owning a document id: the graph document's source, else the
// owner in edge_owners; InvalidInput when neither knows the id. The view is
// valid until the core changes.
BrokerResult<std::string_view> FindDocumentSource(const BrokerCore& core, std::string_view id);

// The first failure, in this order: InvalidInput for a bad source name;
// Conflict when `expected` is not the current revision (epoch byte for byte,
// version); Quota for a new source beside max_sources entries; AccessDenied
// for a document id owned by another source; the error of
// ValidateProvenance; Quota past max_provenance_bytes or at the last
// version; the graph's refusal. The entry is replaced, with version + 1, when
// the provenance or a document changed; otherwise nothing moves. The first
// write of a source always creates its entry at version 1.
BrokerResult<ReplaceReceipt> ReplaceSourceCas(BrokerCore& core, std::string_view source,
                                              const SourceRevision& expected, std::vector<Document> documents,
                                              SourceProvenance provenance);

// {"inserted":n,"removed":n,"replaced":n,"revision":{..},"unchanged":n}
Value ReplaceReceiptValue(const ReplaceReceipt& receipt);

// 1024 plus the compact JSON of [id, owner]; Quota above 8192.
BrokerResult<uint64_t> MeasureRelation(std::string_view id, std::string_view owner);

// Makes the link present or absent. The touched sources are the owner of
// `from` and, for contradicts, the owner of `to`. The first failure, in this
// order: InvalidInput for an end nobody owns (from, then to) or `expected`
// keys other than the touched sources; per touched source in byte order
// Conflict (not current), Unavailable (no entry), Quota (last version); when
// making a link, per end in byte order Quota for a full count or a relation
// record above 8192, then Quota past max_relation_bytes; the graph's
// refusal. When the graph changed, the ends' edge owners follow and every
// touched version rises by 1. Returns the touched sources' revisions.
BrokerResult<RevisionMap> SetEdgeCas(BrokerCore& core, std::string_view from, std::string_view to, EdgeKind kind,
                                     bool present, const RevisionMap& expected);

// One object member per source, each its revision value.
Value RevisionMapValue(const RevisionMap& map);

}  // namespace morix::broker
