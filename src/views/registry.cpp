// The view registry and source replacement through a view.
#include "views/registry.h"

#include <algorithm>
#include <limits>

#include "common/rules.h"

namespace morix {

Result<ContextViewHandle> ViewRegistry::DefineView(ContextViewSpec spec) {
  if (!IsIdentifier(spec.id)) return WorkerError::kInvalidInput;
  if (spec.allowed_sources.size() > kMaxViewSources) return WorkerError::kInvalidInput;
  for (const std::string& source : spec.writable_sources) {
    // The binary search needs `allowed_sources` in ascending order.
    if (!std::binary_search(spec.allowed_sources.begin(), spec.allowed_sources.end(), source)) {
      return WorkerError::kInvalidInput;
    }
  }
  // Writable sources are allowed ones, so this covers them too.
  for (const std::string& source : spec.allowed_sources) {
    if (!IsLabelText(source)) return WorkerError::kInvalidInput;
  }
  if (!IsDomain(spec.policy_revision)) return WorkerError::kInvalidInput;

  auto existing = views_.find(spec.id);
  // Only a new id needs room; with 128 views held, each of them can still be redefined.
  if (existing == views_.end() && views_.size() >= kMaxViews) return WorkerError::kLimitExceeded;
  // One more step would wrap the counter to 0 and let generations repeat, making old handles valid
  // again.
  if (last_generation_ == std::numeric_limits<uint64_t>::max()) return WorkerError::kLimitExceeded;

  ++last_generation_;
  // Copies the id while `spec` is still whole; it is moved into the stored view below.
  ContextViewHandle handle{spec.id, last_generation_};
  if (existing != views_.end()) {
    // The empty scope matters: the graph's stamp may be unchanged, and ViewScopeOf would then
    // return the old definition's documents.
    existing->second = RegisteredView{handle, std::move(spec), {}};
  } else {
    // Copied first, since the order in which the arguments of emplace are evaluated is not fixed
    // and `spec` is moved in one of them.
    std::string key = spec.id;
    views_.emplace(std::move(key), RegisteredView{handle, std::move(spec), {}});
  }
  return handle;
}

bool ViewRegistry::RevokeView(std::string_view id) {
  auto it = views_.find(id);
  if (it == views_.end()) return false;
  // Defining the id again later takes a higher generation, so handles from before the removal stay
  // stale.
  views_.erase(it);
  return true;
}

Result<const RegisteredView*> ViewRegistry::LookupView(const ContextViewHandle& handle) const {
  auto it = views_.find(handle.id);
  // The whole handle is compared: after "v" is redefined from generation 1 to 2, {v, 1} finds the
  // entry but is refused.
  if (it == views_.end() || it->second.handle != handle) return WorkerError::kRequiredUnavailable;
  return &it->second;
}

Result<ReplaceSummary> ReplaceViewSource(const ViewRegistry& registry, ContextGraph& graph,
                                         const ContextViewHandle& handle, std::string_view source,
                                         std::vector<Document> documents) {
  auto view = registry.LookupView(handle);
  if (!view) return view.error();
  const TextSet& writable = (*view)->spec.writable_sources;
  if (!std::binary_search(writable.begin(), writable.end(), source)) return WorkerError::kRequiredUnavailable;
  // A view may only write its own source's documents, and may not take over
  // an id another source holds.
  for (const Document& doc : documents) {
    if (doc.source != source) return WorkerError::kRequiredUnavailable;
    const DocumentNode* stored = graph.Find(doc.id);
    // A new id passes, and so does one this source already holds. The loop finishes before the
    // graph is touched, so one refused document leaves everything as it was.
    if (stored != nullptr && stored->source() != source) return WorkerError::kRequiredUnavailable;
  }
  return graph.ReplaceSource(source, std::move(documents));
}

Value ViewHandleToValue(const ContextViewHandle& handle) { return RecordValue<kContextViewHandleFields>(handle); }

void WriteViewHandleJson(JsonWriter& w, const ContextViewHandle& handle) {
  WriteRecordJson<kContextViewHandleFields>(w, handle);
}

}  // namespace morix
