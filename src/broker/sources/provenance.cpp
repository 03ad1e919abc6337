/*
 * Checks a provenance before it is stored and decides whether stored sources are still fresh.
 * ValidateProvenance tests the record's own fields and size, then hands each dependency to
 * CheckSourceFreshness, which recurses along the stored derived_from lists; CheckScopeFreshness
 * starts the same walk from a grant's allowed sources. The wall clock is read once per check and
 * passed down, while stored deadlines are compared with the monotonic clock. The path and done
 * sets travel with the recursion to stop cycles and repeated work.
 */
#include "broker/sources/provenance.h"

#include "broker/sources/grants.h"
#include "broker/sources/record_json.h"
#include "broker/sources/retention.h"
#include "broker/sources/revisions.h"

namespace morix::broker {
namespace {

bool HasDocuments(const BrokerCore& core, std::string_view source) {
  return !core.graph.SourceDocuments(source).empty();
}

}  // namespace

BrokerResult<uint64_t> MeasureProvenance(std::string_view source, const SourceProvenance& provenance) {
  return MeasureRetained(kMaxProvenanceRecordBytes, [&](auto& w) {
    w.BeginArray().String(source);
    WriteProvenanceJson(w, provenance);
    w.EndArray();
  });
}

BrokerResult<MonoTime> FreshnessDeadline(Env& env, uint64_t now_ms, uint64_t valid_until_ms) {
  // This return also keeps the unsigned subtraction below from wrapping. With now_ms 1000 and
  // valid_until_ms 4000, the deadline lies 3000 ms after env.Now().
  if (valid_until_ms <= now_ms) return BrokerError::kStale;
  return runtime::AddMs(env.Now(), valid_until_ms - now_ms);
}

BrokerResult<ProvenanceCheck> ValidateProvenance(const BrokerCore& core, std::string_view source,
                                                 const SourceProvenance& provenance) {
  MORIX_TRY(CheckLabelText(provenance.authority));
  MORIX_TRY(CheckLabelText(provenance.upstream_revision));
  if (provenance.derived_from.size() > kMaxDependencies) return BrokerError::kInvalidInput;
  if (provenance.valid_until_ms && *provenance.valid_until_ms <= provenance.observed_at_ms) {
    return BrokerError::kInvalidInput;
  }
  ProvenanceCheck check;
  BrokerResult<uint64_t> size = MeasureProvenance(source, provenance);
  if (!size) return size.error();
  check.retained_bytes = *size;
  BrokerResult<uint64_t> now_ms = core.env().NowUnixMs();
  if (!now_ms) return BrokerError::kUnavailable;
  if (provenance.valid_until_ms) {
    BrokerResult<MonoTime> deadline = FreshnessDeadline(core.env(), *now_ms, *provenance.valid_until_ms);
    if (!deadline) return deadline.error();
    check.fresh_until = *deadline;
  }
  // The validated source starts every dependency's path, so a derivation
  // that leads back to it through stored provenances is a cycle.
  SourceSet named;
  // Shared by all dependencies, so an ancestor they have in common is walked once, while each one
  // gets a path of its own.
  SourceSet done;
  for (const SourceDependency& d : provenance.derived_from) {
    if (d.source == source) return BrokerError::kInvalidInput;
    if (!named.insert(d.source).second) return BrokerError::kInvalidInput;
    if (d.revision != CurrentSourceRevision(core, d.source)) return BrokerError::kStale;
    if (!HasDocuments(core, d.source)) return BrokerError::kStale;
    SourceSet path{std::string(source)};
    MORIX_TRY(CheckSourceFreshness(core, d.source, *now_ms, path, done));
  }
  return check;
}

BrokerStatus CheckSourceFreshness(const BrokerCore& core, std::string_view source, uint64_t now_ms,
                                  SourceSet& path, SourceSet& done) {
  if (done.find(source) != done.end()) return {};
  auto entry = core.sources.find(source);
  if (entry == core.sources.end()) return {};
  if (!HasDocuments(core, source)) return {};
  // From an empty path, a chain of 64 sources passes and the 65th is Stale. ValidateProvenance
  // puts its own source on the path first, which leaves room for 63.
  if (path.size() >= kMaxFreshnessPath) return BrokerError::kStale;
  auto [at, inserted] = path.insert(std::string(source));
  if (!inserted) return BrokerError::kStale;
  const SourceEntry& e = entry->second;
  // Both clocks are needed: the monotonic deadline still holds when the wall clock is set back,
  // and the next test catches a wall clock moved forward.
  if (e.fresh_until && !(core.env().Now() < *e.fresh_until)) return BrokerError::kStale;
  if (e.provenance.valid_until_ms && now_ms >= *e.provenance.valid_until_ms) return BrokerError::kStale;
  for (const SourceDependency& d : e.provenance.derived_from) {
    if (d.revision != CurrentSourceRevision(core, d.source)) return BrokerError::kStale;
    // Must be tested here, because the recursive call reports a source without documents as fresh.
    if (!HasDocuments(core, d.source)) return BrokerError::kStale;
    MORIX_TRY(CheckSourceFreshness(core, d.source, now_ms, path, done));
  }
  // Finished sources leave the path, or siblings would count towards its limit. Failures skip
  // this, which is harmless as they end the whole walk.
  path.erase(at);
  done.insert(std::string(source));
  return {};
}

BrokerStatus CheckScopeFreshness(const BrokerCore& core, const AgentGrant& grant) {
  BrokerResult<uint64_t> now_ms = core.env().NowUnixMs();
  if (!now_ms) return BrokerError::kUnavailable;
  SourceSet done;
  // A source that is both allowed and a dependency of another allowed one is walked only once.
  for (const std::string& source : grant.spec.view.allowed_sources) {
    SourceSet path;
    MORIX_TRY(CheckSourceFreshness(core, source, *now_ms, path, done));
  }
  return {};
}

Value HostProvenanceValue(const BrokerCore& core, std::string_view source) {
  auto entry = core.sources.find(source);
  if (entry == core.sources.end()) return Value::Null();
  const SourceProvenance& p = entry->second.provenance;
  Value derived = Value::Array();
  for (const SourceDependency& d : p.derived_from) {
    Value dep = Value::Object();
    dep.Set("revision", SourceRevisionValue(d.revision));
    dep.Set("source", Value::String(d.source));
    derived.Push(std::move(dep));
  }
  Value v = Value::Object();
  v.Set("authority", Value::String(p.authority));
  v.Set("derived_from", std::move(derived));
  v.Set("observed_at_ms", Value::U64(p.observed_at_ms));
  v.Set("origin", Value::String(std::string(OriginName(p.origin))));
  v.Set("upstream_revision", Value::String(p.upstream_revision));
  // A missing limit is shown as null, so the key is present either way.
  v.Set("valid_until_ms", p.valid_until_ms ? Value::U64(*p.valid_until_ms) : Value::Null());
  return v;
}

}  // namespace morix::broker
