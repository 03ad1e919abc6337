/*
 * Writes sources and links under compare-and-set. Both writers test the caller's expected
 * revisions against the registry and finish their checks before the graph step, which is the first
 * change. Only after it succeeds do they bring the source entries, the provenance total or the
 * edge owners in line with the graph. Ids are resolved to their owning source through one shared
 * lookup, and the revisions handed back are read after the write, so a caller can expect them in
 * its next one.
 */
#include "broker/sources/replace.h"

#include <limits>
#include <utility>

#include "broker/sources/grants.h"
#include "broker/sources/provenance.h"
#include "broker/sources/retention.h"
#include "broker/sources/revisions.h"

namespace morix::broker {
namespace {

// A version at this value is refused with Quota instead of being raised: it would wrap to 0, the
// version that stands for a source without an entry.
constexpr uint64_t kLastVersion = std::numeric_limits<uint64_t>::max();

// A null entry counts as version 0, so {core.epoch, 0} is the matching expectation for a source
// not in the registry. Equal versions under different epochs do not match.
bool IsCurrent(const BrokerCore& core, const SourceEntry* entry, const SourceRevision& expected) {
  return expected.version == (entry ? entry->version : 0) && expected.epoch == core.epoch;
}

}  // namespace

BrokerResult<std::string_view> FindDocumentSource(const BrokerCore& core, std::string_view id) {
  if (const DocumentNode* node = core.graph.Find(id)) return std::string_view(node->source());
  // An id absent from the graph can still have an edge record, which keeps it reserved for the
  // recorded owner.
  auto owner = core.edge_owners.find(id);
  if (owner != core.edge_owners.end()) return std::string_view(owner->second.owner);
  return BrokerError::kInvalidInput;
}

BrokerResult<ReplaceReceipt> ReplaceSourceCas(BrokerCore& core, std::string_view source,
                                              const SourceRevision& expected, std::vector<Document> documents,
                                              SourceProvenance provenance) {
  MORIX_TRY(CheckLabelText(source));
  auto found = core.sources.find(source);
  const SourceEntry* entry = found == core.sources.end() ? nullptr : &found->second;
  if (!IsCurrent(core, entry, expected)) return BrokerError::kConflict;
  if (!entry && core.sources.size() >= core.limits.max_sources) return BrokerError::kQuota;
  for (const Document& doc : documents) {
    // An id nobody owns gives an error here, which means it is free to take; only a known owner
    // other than `source` refuses the write.
    BrokerResult<std::string_view> owner = FindDocumentSource(core, doc.id);
    if (owner && *owner != source) return BrokerError::kAccessDenied;
  }
  BrokerResult<ProvenanceCheck> check = ValidateProvenance(core, source, provenance);
  if (!check) return check.error();
  // The new provenance takes the place of the old, so the old share is left out. With a total of
  // 900, an old share of 300, a new one of 500 and a limit of 1000, others is 600, above the 500
  // left: Quota. Testing the new size against the limit first keeps the subtraction below from
  // wrapping.
  uint64_t others = core.provenance_bytes - (entry ? entry->provenance_bytes : 0);
  if (check->retained_bytes > core.limits.max_provenance_bytes ||
      others > core.limits.max_provenance_bytes - check->retained_bytes) {
    return BrokerError::kQuota;
  }
  // Worked out before the provenance is moved away. A missing entry counts as a change, so a first
  // write with no documents still creates version 1.
  bool provenance_changed = !entry || !ProvenanceEquals(entry->provenance, provenance);
  uint64_t current = entry ? entry->version : 0;
  // Refused even if the write would turn out to change nothing, since that is known only after the
  // graph step.
  if (current == kLastVersion) return BrokerError::kQuota;

  // Every check is behind us; the graph step is the first change and, when
  // it refuses, changes nothing either.
  Result<ReplaceSummary> summary = core.graph.ReplaceSource(source, std::move(documents));
  if (!summary) return summary.error();
  if (provenance_changed || summary->inserted + summary->replaced + summary->removed != 0) {
    SourceEntry next{std::move(provenance), check->fresh_until, current + 1, check->retained_bytes};
    core.provenance_bytes = others + check->retained_bytes;
    if (found != core.sources.end()) {
      found->second = std::move(next);
    } else {
      core.sources.emplace(std::string(source), std::move(next));
    }
  }
  return ReplaceReceipt{CurrentSourceRevision(core, source), summary->inserted, summary->replaced,
                        summary->removed, summary->unchanged};
}

Value ReplaceReceiptValue(const ReplaceReceipt& receipt) {
  Value v = Value::Object();
  v.Set("inserted", Value::U64(receipt.inserted));
  v.Set("removed", Value::U64(receipt.removed));
  v.Set("replaced", Value::U64(receipt.replaced));
  v.Set("revision", SourceRevisionValue(receipt.revision));
  v.Set("unchanged", Value::U64(receipt.unchanged));
  return v;
}

// For id "a1" and owner "src/a" the JSON ["a1","src/a"] has 14 bytes, so the result is 1024 + 14 =
// 1038.
BrokerResult<uint64_t> MeasureRelation(std::string_view id, std::string_view owner) {
  return MeasureRetained(kMaxRelationRecordBytes, [&](auto& w) { w.BeginArray().String(id).String(owner).EndArray(); });
}

BrokerResult<RevisionMap> SetEdgeCas(BrokerCore& core, std::string_view from, std::string_view to, EdgeKind kind,
                                     bool present, const RevisionMap& expected) {
  BrokerResult<std::string_view> from_owner = FindDocumentSource(core, from);
  if (!from_owner) return from_owner.error();
  BrokerResult<std::string_view> to_owner = FindDocumentSource(core, to);
  if (!to_owner) return to_owner.error();
  // Copies: the graph step below may drop the documents these views point into.
  std::string from_source(*from_owner);
  std::string to_source(*to_owner);

  SourceSet touched{from_source};
  if (kind == EdgeKind::kContradicts) touched.insert(to_source);
  // Equal sizes and every touched name present mean the keys match exactly, so expected.at below
  // cannot throw.
  if (expected.size() != touched.size()) return BrokerError::kInvalidInput;
  for (const std::string& name : touched) {
    if (expected.find(name) == expected.end()) return BrokerError::kInvalidInput;
  }
  for (const std::string& name : touched) {
    auto found = core.sources.find(name);
    const SourceEntry* entry = found == core.sources.end() ? nullptr : &found->second;
    if (!IsCurrent(core, entry, expected.at(name))) return BrokerError::kConflict;
    // An expectation of version 0 passes the test above when there is no entry, yet there is no
    // version to raise.
    if (!entry) return BrokerError::kUnavailable;
    if (entry->version == kLastVersion) return BrokerError::kQuota;
  }

  // The ends in byte order, a self link's id once, each with its owner and,
  // for a new record, its measured size.
  struct End {
    std::string id;
    std::string owner;
    uint64_t new_bytes = 0;  // 0: the id already has a record
  };
  std::vector<End> ends;
  ends.push_back(End{std::string(from), from_source});
  // A second end for a self link would move its record's count by 2 for one link.
  if (to != from) ends.push_back(End{std::string(to), to_source});
  if (ends.size() == 2 && ends[1].id < ends[0].id) std::swap(ends[0], ends[1]);
  // Removing a link adds no record, so the count and byte limits matter only when making one.
  if (present) {
    uint64_t added = 0;
    for (End& end : ends) {
      auto record = core.edge_owners.find(end.id);
      if (record != core.edge_owners.end()) {
        if (record->second.edge_count == std::numeric_limits<uint64_t>::max()) return BrokerError::kQuota;
        continue;
      }
      BrokerResult<uint64_t> size = MeasureRelation(end.id, end.owner);
      if (!size) return size.error();
      end.new_bytes = *size;
      added += *size;
    }
    uint64_t total = added;
    for (const auto& [id, record] : core.edge_owners) total += record.relation_bytes;
    if (total > core.limits.max_relation_bytes) return BrokerError::kQuota;
  }

  Result<bool> changed = present ? core.graph.Link(from, to, kind) : core.graph.Unlink(from, to, kind);
  if (!changed) return changed.error();
  // Without a change in the graph, counts and versions stay, and the revisions returned equal the
  // expected ones.
  if (*changed) {
    for (End& end : ends) {
      auto record = core.edge_owners.find(end.id);
      if (present) {
        if (record != core.edge_owners.end()) {
          ++record->second.edge_count;
        } else {
          core.edge_owners.emplace(std::move(end.id), EdgeOwner{std::move(end.owner), 1, end.new_bytes});
        }
      } else if (record != core.edge_owners.end() && --record->second.edge_count == 0) {
        // The last link takes the record with it, which frees its bytes in the next sum. An id
        // without a graph document then has no known owner.
        core.edge_owners.erase(record);
      }
    }
    // The checks above found an entry below the last version for each name, so the lookup succeeds
    // and the increment cannot wrap.
    for (const std::string& name : touched) ++core.sources.find(name)->second.version;
  }
  RevisionMap result;
  for (const std::string& name : touched) result.emplace(name, CurrentSourceRevision(core, name));
  return result;
}

Value RevisionMapValue(const RevisionMap& map) {
  Value v = Value::Object();
  for (const auto& [name, revision] : map) v.Set(name, SourceRevisionValue(revision));
  return v;
}

}  // namespace morix::broker
