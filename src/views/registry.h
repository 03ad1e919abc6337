// The view registry: named views of one graph (allowed and writable sources
// under a policy revision), each definition under a generation never issued
// before, and source replacement limited to a view's writable sources.
//
//   ViewRegistry views;
//   auto handle = views.DefineView(spec);              // {id, generation}
//   auto summary = ReplaceViewSource(views, graph, *handle, "src", docs);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/records.h"
#include "common/error.h"
#include "common/value.h"
#include "graph/graph.h"
#include "select/compile.h"

namespace morix {

inline constexpr size_t kMaxViews = 128;
inline constexpr size_t kMaxViewSources = 256;

// What a view sees of one graph state: its visible ids (views into that
// graph), the same documents as a resolved allowed set, and its scope
// digest. graph_stamp 0: nothing held.
struct ViewScope {
  uint64_t graph_stamp = 0;
  std::vector<std::string_view> visible;
  ResolvedAllowed allowed;
  std::string digest;
};

struct RegisteredView {
  ContextViewHandle handle;  // handle.id == spec.id
  ContextViewSpec spec;
  // The scope of the graph state last compiled under this definition; a
  // redefinition starts empty (see ViewScopeOf).
  mutable ViewScope scope;
};

// Single-threaded; owned beside its graph.
class ViewRegistry {
 public:
  ViewRegistry() = default;
  // A registry whose next definition gets `last_generation` + 1 (tests).
  explicit ViewRegistry(uint64_t last_generation) : last_generation_(last_generation) {}

  // Stores the view definition under its id, replacing an earlier one,
  // with a new generation. InvalidInput for a definition that breaks a
  // rule; LimitExceeded for a new id beside 128 views, or when no
  // generation is left. A refused definition changes nothing.
  Result<ContextViewHandle> DefineView(ContextViewSpec spec);
  // True when a view was registered under exactly these bytes (and is now
  // gone). The generation counter never goes back.
  bool RevokeView(std::string_view id);
  // The view the handle names, valid until the registry changes;
  // RequiredUnavailable for an unknown id or another generation.
  Result<const RegisteredView*> LookupView(const ContextViewHandle& handle) const;

  uint64_t last_generation() const { return last_generation_; }
  size_t size() const { return views_.size(); }

 private:
  uint64_t last_generation_ = 0;
  std::map<std::string, RegisteredView, std::less<>> views_;
};

// Replaces the documents of `source` through the view: RequiredUnavailable
// for a stale handle, a source the view may not write, a document of another
// source or a stored id that belongs to another source, all before the
// graph's own checks; then the graph's replacement, its result or error
// unchanged.
Result<ReplaceSummary> ReplaceViewSource(const ViewRegistry& registry, ContextGraph& graph,
                                         const ContextViewHandle& handle, std::string_view source,
                                         std::vector<Document> documents);

// {"generation":n,"id":".."} when written.
Value ViewHandleToValue(const ContextViewHandle& handle);
// Appends {"id":..,"generation":n} (declaration order) as the next element
// of what `w` is writing; used inside digest payloads.
void WriteViewHandleJson(JsonWriter& w, const ContextViewHandle& handle);

}  // namespace morix
