// View contexts: visible documents, the scope and context digests, the
// restricted request, compilation and revalidation.
#include "views/context.h"

#include <algorithm>

#include "common/digest.h"
#include "common/json_writer.h"
#include "select/compile.h"
#include "select/request.h"
#include "select/snapshot.h"

namespace morix {
namespace {

// Pairs each visible id with its document. A small view in a large graph is
// looked up id by id; otherwise both ordered sequences are walked together.
std::vector<const DocumentNode*> JoinVisibleDocuments(const ContextGraph& graph,
                                                      const std::vector<std::string_view>& visible) {
  std::vector<const DocumentNode*> out;
  out.reserve(visible.size());
  const DocumentMap& docs = graph.documents();
  // With 800 documents, up to 100 visible ids are looked up one by one. Below 8 documents the
  // quotient is 0, so a non-empty view takes the walk.
  if (visible.size() <= docs.size() / 8) {
    for (std::string_view id : visible) {
      if (const DocumentNode* node = graph.Find(id)) out.push_back(node);
    }
    return out;
  }
  auto it = docs.begin();
  // `it` never moves back, so `visible` must ascend in the order of the map's keys; an id out of
  // order would be passed over.
  for (std::string_view id : visible) {
    while (it != docs.end() && it->first < id) ++it;
    // The remaining ids are larger than the last key, so none of them can match.
    if (it == docs.end()) break;
    if (it->first == id) out.push_back(it->second.get());
  }
  return out;
}

// The link index entries of the visible ids, in id order, by the same
// choice of walks.
std::vector<const EdgeIndex::value_type*> JoinVisibleLinks(const EdgeIndex& edges,
                                                          const std::vector<std::string_view>& visible) {
  std::vector<const EdgeIndex::value_type*> out;
  if (visible.size() <= edges.size() / 8) {
    for (std::string_view id : visible) {
      auto entry = edges.find(id);
      // An id without an entry in the index adds nothing, so the result may be shorter than
      // `visible`. The pointers refer into `edges`, which must not change while they are in use.
      if (entry != edges.end()) out.push_back(&*entry);
    }
    return out;
  }
  auto it = edges.begin();
  for (std::string_view id : visible) {
    while (it != edges.end() && std::string_view(it->first) < id) ++it;
    if (it == edges.end()) break;
    if (it->first == id) out.push_back(&*it);
  }
  return out;
}

}  // namespace

// A bottom-up merge: each pass joins neighbouring pairs of runs, so five runs become three, then
// two, then one, all inside `ids`.
std::vector<std::string_view> CollectViewDocuments(const ContextGraph& graph, const ContextViewSpec& spec) {
  // Each source's ids are already in order and no id has two sources, so the
  // runs only need merging; neighbouring runs that already follow each other
  // (ids that share their source's prefix) cost one comparison.
  std::vector<std::string_view> ids;
  std::vector<size_t> bounds;  // run i is [bounds[i], bounds[i + 1])
  for (const std::string& source : spec.allowed_sources) {
    const SourceIds& of_source = graph.SourceDocuments(source);
    // An empty run must not get a bound: the comparison below reads the last id of one run and the
    // first of the next, and needs both to exist.
    if (of_source.empty()) continue;
    bounds.push_back(ids.size());
    ids.insert(ids.end(), of_source.begin(), of_source.end());
  }
  // Closes the last run. When no source has documents, `bounds` is just {0}, the loop is skipped
  // and the result is empty.
  bounds.push_back(ids.size());
  while (bounds.size() > 2) {
    std::vector<size_t> next;
    size_t i = 0;
    // For bounds {0, 3, 5, 9} the first pass merges [0, 3) with [3, 5) and carries the run at 5
    // over, giving {0, 5, 9}; the second merges those two and leaves {0, 9}, which ends the loop.
    for (; i + 2 < bounds.size(); i += 2) {
      auto first = ids.begin() + static_cast<std::ptrdiff_t>(bounds[i]);
      auto middle = ids.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]);
      auto last = ids.begin() + static_cast<std::ptrdiff_t>(bounds[i + 2]);
      // Both runs are sorted, so if the last id of the first is not above the first id of the
      // second, the pair is already in order.
      if (*(middle - 1) > *middle) std::inplace_merge(first, middle, last);
      next.push_back(bounds[i]);
    }
    // With an odd number of runs the last has no partner and goes into the next pass unchanged.
    if (i + 1 < bounds.size()) next.push_back(bounds[i]);
    next.push_back(ids.size());
    bounds = std::move(next);
  }
  return ids;
}

// Hashes the tag, a zero byte and one JSON array: graph name, handle, spec, [id, digest] pairs,
// then each id with its [kind, target] links. `visible` must be ascending, since the order of the
// entries is part of what is hashed.
Result<std::string> ContextViewScopeDigest(const ContextGraph& graph, const RegisteredView& view,
                                           const std::vector<std::string_view>& visible) {
  // The payload of a large view runs to megabytes; it is hashed in pieces as
  // it is written. The writer keeps only its nesting state, so the buffer
  // may be emptied between values.
  constexpr size_t kFlushBytes = 1 << 16;
  Sha256 hash;
  hash.Update(kViewScopeTag);
  // The length is given because a view built from the bare literal would end before the zero byte
  // and add nothing to the hash.
  hash.Update(std::string_view("\0", 1));
  std::string payload;
  // The size is tested only after an entry is written, so the buffer can pass 65536 bytes; the
  // extra 4096 usually absorb that without a reallocation.
  payload.reserve(kFlushBytes + 4096);
  auto flush = [&](bool always) {
    if (always || payload.size() >= kFlushBytes) {
      hash.Update(payload);
      // The writer appends to this same string, so it is emptied in place, and only after its
      // bytes have gone into the hash.
      payload.clear();
    }
  };
  JsonWriter w(payload);
  w.BeginArray();
  w.String(graph.name());
  WriteViewHandleJson(w, view.handle);
  WriteRecordJson<kContextViewSpecFields>(w, view.spec);

  w.BeginArray();
  for (const DocumentNode* node : JoinVisibleDocuments(graph, visible)) {
    w.BeginArray().String(node->id()).String(node->digest()).EndArray();
    flush(false);
  }
  w.EndArray();

  // Every link held under a visible id, whether or not its target is visible.
  w.BeginArray();
  for (const EdgeIndex::value_type* entry : JoinVisibleLinks(graph.edges(), visible)) {
    w.BeginArray().String(entry->first).BeginArray();
    for (const Edge& link : entry->second) {
      w.BeginArray().String(EdgeKindName(link.kind)).String(link.target).EndArray();
      flush(false);
    }
    w.EndArray().EndArray();
  }
  w.EndArray();
  w.EndArray();
  // Hashes what is left below the threshold, including the closing brackets; a small view's whole
  // payload is hashed here.
  flush(true);
  auto digest = hash.Final();
  if (!digest) return digest.error();
  return ToHex(*digest);
}

ResolvedAllowed ResolveViewDocuments(const ContextGraph& graph, const std::vector<std::string_view>& visible) {
  ResolvedAllowed out;
  out.slots.assign(graph.slot_count(), 0);
  for (std::string_view id : visible) {
    if (const DocumentNode* d = graph.Find(id)) {
      // Counts a slot only when it is first marked, so a repeated id counts once: ids with indexes
      // 2, 0, 2 mark two slots and give a count of 2.
      out.count += out.slots[d->index()] == 0 ? 1 : 0;
      out.slots[d->index()] = 1;
    }
  }
  return out;
}

Result<const ViewScope*> ViewScopeOf(const ContextGraph& graph, const RegisteredView& view) {
  // The scope is a mutable member, so it can be refilled through a const view. Callers get a
  // pointer to it, and a later refill overwrites what they see.
  ViewScope& scope = view.scope;
  if (scope.graph_stamp == graph.stamp()) return &scope;
  // Emptied before the rebuild, so a failed digest leaves stamp 0 and no ids pointing into an
  // earlier graph state. The stamp is set last, once every other field belongs to this state.
  scope = ViewScope{};
  std::vector<std::string_view> visible = CollectViewDocuments(graph, view.spec);
  auto digest = ContextViewScopeDigest(graph, view, visible);
  if (!digest) return WorkerError::kIntegrity;
  scope.allowed = ResolveViewDocuments(graph, visible);
  scope.visible = std::move(visible);
  scope.digest = std::move(*digest);
  scope.graph_stamp = graph.stamp();
  return &scope;
}

Result<std::string> ViewScopeId(std::string_view scope_digest, std::optional<std::string_view> authority) {
  // The authority becomes part of the id, so a context compiled under one authority fails
  // revalidation under another, or under none.
  if (!authority) return std::string(scope_digest);
  std::string payload;
  JsonWriter w(payload);
  w.BeginArray().String(scope_digest).String(*authority).EndArray();
  return TaggedDigest(kViewAuthorityTag, payload);
}

ContextRequest RestrictRequestToView(const ContextRequest& request, std::string_view scope_id,
                                     const std::vector<std::string_view>& visible) {
  ContextRequest out = request;
  TextSet allowed;
  if (request.allowed) {
    const TextSet& own = *request.allowed;
    for (std::string_view id : visible) {
      // `own` must be sorted for the search. Walking `visible` keeps the result ascending: {a, b,
      // d} visible and {b, c, d} asked for give {b, d}.
      if (std::binary_search(own.begin(), own.end(), id)) allowed.emplace_back(id);
    }
  } else {
    allowed.assign(visible.begin(), visible.end());
  }
  // Set even when the request named no ids, so the copy is always limited to the view. An empty
  // set here means no documents, not no limit.
  out.allowed = std::move(allowed);
  out.policy_revision = std::string(scope_id);
  return out;
}

Result<std::string> ContextViewDigest(const ContextViewHandle& view, const ContextRequest& request,
                                      std::string_view scope_id, std::string_view snapshot_id) {
  std::string request_json;
  WriteContextRequestJson(request, request_json);
  std::string payload;
  JsonWriter w(payload);
  w.BeginArray();
  WriteViewHandleJson(w, view);
  // The request is already JSON and goes in as a nested value; String would quote it as text.
  w.Raw(request_json).String(scope_id).String(snapshot_id);
  w.EndArray();
  return TaggedDigest(kContextViewTag, payload);
}

namespace {

// The restricted request's allowed set, resolved: the view's own, or its
// meet with the request's.
ResolvedAllowed MeetAllowed(const ContextGraph& graph, const ResolvedAllowed& visible, const TextSet& own) {
  ResolvedAllowed out;
  // Sized like the view's slots and indexed by the same node indexes, so `visible` must have been
  // resolved over this same graph state.
  out.slots.assign(visible.slots.size(), 0);
  for (const std::string& id : own) {
    const DocumentNode* d = graph.Find(id);
    if (d && visible.slots[d->index()] != 0) {
      out.slots[d->index()] = 1;
      // Rises once per matching id without looking at the slot, so `own` must hold no duplicates
      // for the count to agree with the slots.
      ++out.count;
    }
  }
  return out;
}

// CompileView with the rendered evidence its seal check produced.
Result<RenderedViewContext> CompileSealedView(const ViewRegistry& registry, const ContextGraph& graph,
                                              const ContextViewHandle& handle, const ContextRequest& request,
                                              LineCounter& lines, std::optional<std::string_view> authority,
                                              StepCollector* steps) {
  auto view = registry.LookupView(handle);
  if (!view) return view.error();
  auto scope = ViewScopeOf(graph, **view);
  if (!scope) return scope.error();
  auto scope_id = ViewScopeId((*scope)->digest, authority);
  if (!scope_id) return WorkerError::kIntegrity;
  // The request as RestrictRequestToView makes it, but with the view's kept
  // set in place of a list of its ids.
  ContextRequest restricted = request;
  // The ids travel as the separate resolved argument below, so the list in the request is dropped.
  restricted.allowed.reset();
  restricted.policy_revision = *scope_id;
  std::optional<ResolvedAllowed> met;
  if (request.allowed) met = MeetAllowed(graph, (*scope)->allowed, *request.allowed);
  auto sealed = CompileSealedContext(graph, restricted, met ? *met : (*scope)->allowed, lines, steps);
  if (!sealed) return sealed.error();

  RenderedViewContext out;
  ContextView& context = out.context;
  context.view = handle;
  // Revalidation passes this request through CompileView again, which applies the view's limits
  // itself, so the caller's form has to be kept.
  context.request = request;
  context.scope_id = std::move(*scope_id);
  context.snapshot = std::move(sealed->snapshot);
  // Computed from the context's own fields, because the locals they came from have been moved
  // away. RevalidateViewContext repeats this same call to check the id.
  auto id = ContextViewDigest(context.view, context.request, context.scope_id, context.snapshot.id);
  if (!id) return WorkerError::kIntegrity;
  context.id = std::move(*id);
  out.rendered = std::move(sealed->rendered);
  return out;
}

}  // namespace

Result<ContextView> CompileView(const ViewRegistry& registry, const ContextGraph& graph,
                                const ContextViewHandle& handle, const ContextRequest& request, LineCounter& lines,
                                std::optional<std::string_view> authority, StepCollector* steps) {
  auto compiled = CompileSealedView(registry, graph, handle, request, lines, authority, steps);
  if (!compiled) return compiled.error();
  return std::move(compiled->context);
}

Status RevalidateViewContext(const ViewRegistry& registry, const ContextGraph& graph,
                             const ContextViewHandle& handle, const ContextView& context, LineCounter& lines,
                             std::optional<std::string_view> authority, StepCollector* steps) {
  auto view = registry.LookupView(handle);
  if (!view) return view.error();
  // The handle may be current while the context comes from an earlier generation, say {v, 2}
  // handed back under {v, 3}.
  if (context.view != handle) return WorkerError::kBaseMismatch;
  MORIX_TRY(VerifySnapshot(context.snapshot, lines));
  // Recomputed from the fields as handed back, so a changed request, scope id or snapshot id no
  // longer matches the stored id.
  auto id = ContextViewDigest(context.view, context.request, context.scope_id, context.snapshot.id);
  if (!id) return WorkerError::kIntegrity;
  if (*id != context.id) return WorkerError::kIntegrity;
  auto fresh = CompileView(registry, graph, handle, context.request, lines, authority, steps);
  if (!fresh) return fresh.error();
  // The scope id covers every visible document and link, so a change to a visible document that
  // was never selected also counts as a mismatch. Context ids are not compared, since they include
  // the snapshot id, which the equality leaves aside.
  if (fresh->scope_id != context.scope_id || !SnapshotsEqual(fresh->snapshot, context.snapshot)) {
    return WorkerError::kBaseMismatch;
  }
  return Ok();
}

Result<RenderedViewContext> CompileRenderedView(const ViewRegistry& registry, const ContextGraph& graph,
                                                const ContextViewHandle& handle, const ContextRequest& request,
                                                LineCounter& lines, std::optional<std::string_view> authority) {
  return CompileSealedView(registry, graph, handle, request, lines, authority, nullptr);
}

Result<SelectionExplanation> ExplainViewContext(const ViewRegistry& registry, const ContextGraph& graph,
                                                const ContextViewHandle& handle, const ContextView& context,
                                                LineCounter& lines, std::optional<std::string_view> authority) {
  StepCollector steps;
  // The recompilation inside fills `steps`; a context that fails any check returns here and is
  // never explained.
  MORIX_TRY(RevalidateViewContext(registry, graph, handle, context, lines, authority, &steps));
  return BuildSelectionExplanation(context.snapshot.id, context.request, graph.revision(), std::move(steps));
}

Value ContextViewToValue(const ContextView& context) { return RecordValue<kContextViewFields>(context); }

}  // namespace morix
