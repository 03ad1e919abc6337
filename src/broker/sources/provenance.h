// Source provenance: validation before a provenance is stored, its retained
// size, the freshness deadline it yields, and the freshness of a source (its
// deadline, its valid_until_ms and, recursively, the current revisions of
// what it was derived from) and of a grant's scope.
//
//   BrokerResult<ProvenanceCheck> c = ValidateProvenance(core, "src/a", provenance);
//   SourceSet path, done;
//   BrokerStatus fresh = CheckSourceFreshness(core, "src/a", now_ms, path, done);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "broker/sources/core.h"
#include "common/value.h"

namespace morix::broker {

inline constexpr uint64_t kMaxProvenanceRecordBytes = 32768;
inline constexpr size_t kMaxDependencies = 32;
inline constexpr size_t kMaxFreshnessPath = 64;

using SourceSet = std::set<std::string, std::less<>>;

// What a valid provenance gives its source entry.
struct ProvenanceCheck {
  uint64_t retained_bytes = 0;
  std::optional<MonoTime> fresh_until;
};

// The first failure in this order: InvalidInput for an authority or upstream
// revision outside the label rule, more than 32 dependencies, or a
// valid_until_ms not after observed_at_ms; Quota for a retained size above
// 32768; Unavailable when the wall clock cannot be read; Stale when
// valid_until_ms has passed (InvalidInput when its deadline cannot be
// represented); then per dependency in list order InvalidInput for one on
// the source itself or a repeated source, Stale for a revision that is not
// current, a source without documents, or a source that is not fresh.
// Changes nothing.
BrokerResult<ProvenanceCheck> ValidateProvenance(const BrokerCore& core, std::string_view source,
                                                 const SourceProvenance& provenance);

// 1024 plus the compact JSON of [source, provenance]; Quota above 32768.
BrokerResult<uint64_t> MeasureProvenance(std::string_view source, const SourceProvenance& provenance);

// The monotonic instant as far from now as valid_until_ms is from now_ms:
// Stale when valid_until_ms is not after now_ms, InvalidInput when the
// instant cannot be represented.
BrokerResult<MonoTime> FreshnessDeadline(Env& env, uint64_t now_ms, uint64_t valid_until_ms);

// Equal exactly when every field is; derived_from compares in order.
inline bool ProvenanceEquals(const SourceProvenance& a, const SourceProvenance& b) { return a == b; }

// Fresh (success) or Stale. A source without an entry or without documents is
// fresh; `path` holds the sources being checked above this one (a cycle or
// 64 of them is Stale) and `done` those already found fresh.
BrokerStatus CheckSourceFreshness(const BrokerCore& core, std::string_view source, uint64_t now_ms,
                                  SourceSet& path, SourceSet& done);

// Every allowed source of the grant's view, with one done set; Unavailable
// when the wall clock cannot be read, else the first Stale.
BrokerStatus CheckScopeFreshness(const BrokerCore& core, const AgentGrant& grant);

// The stored provenance of a source as the host command shows it (keys
// sorted), or null for a name without an entry (looked up as given).
Value HostProvenanceValue(const BrokerCore& core, std::string_view source);

}  // namespace morix::broker
