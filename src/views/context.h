// View contexts: compilations under a registered view, bound by digests to
// the view, the caller's request, everything visible through the view and
// the sealed snapshot; and the proof that a context handed back is still
// what the view would compile now.
//
//   auto context = CompileView(views, graph, handle, request, lines);
//   Status still = RevalidateViewContext(views, graph, handle, *context, lines);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/value.h"
#include "graph/graph.h"
#include "select/explain.h"
#include "select/steps.h"
#include "tokenizer/line_counts.h"
#include "views/registry.h"

namespace morix {

inline constexpr std::string_view kViewScopeTag = "morix.context-view-scope.v1";
inline constexpr std::string_view kViewAuthorityTag = "morix.context-view-authority.v1";
inline constexpr std::string_view kContextViewTag = "morix.context-view.v1";

// The ids of the graph's documents whose source the view allows, ascending.
// Views into the graph, valid until it changes.
std::vector<std::string_view> CollectViewDocuments(const ContextGraph& graph, const ContextViewSpec& spec);

// The digest of the domain, the view's handle and spec, the visible
// documents with their digests and every link leaving them.
Result<std::string> ContextViewScopeDigest(const ContextGraph& graph, const RegisteredView& view,
                                           const std::vector<std::string_view>& visible);

// The visible documents as a set resolved over `graph` (ids that name no
// document left out).
ResolvedAllowed ResolveViewDocuments(const ContextGraph& graph, const std::vector<std::string_view>& visible);

// The view's visible documents, resolved set and scope digest over `graph`,
// as CollectViewDocuments, ResolveViewDocuments and ContextViewScopeDigest
// give them, made once per
// graph state (its stamp) and kept in the view until the graph or the
// definition changes. Integrity when the digest cannot be made (nothing
// kept). The pointer is valid until the graph or the registry changes.
Result<const ViewScope*> ViewScopeOf(const ContextGraph& graph, const RegisteredView& view);

// The scope id: the scope digest itself, or with a source authority digest
// the digest of both.
Result<std::string> ViewScopeId(std::string_view scope_digest, std::optional<std::string_view> authority);

// A copy of `request` that may see only visible documents (also within its
// own `allowed` set) and carries `scope_id` as its policy revision.
ContextRequest RestrictRequestToView(const ContextRequest& request, std::string_view scope_id,
                                     const std::vector<std::string_view>& visible);

// The context's id over its handle, request, scope id and snapshot id.
Result<std::string> ContextViewDigest(const ContextViewHandle& view, const ContextRequest& request,
                                      std::string_view scope_id, std::string_view snapshot_id);

// Compiles `request` under the view the handle names: the compilation of
// RestrictRequestToView's request, with the view's kept resolved set in
// place of the listed ids. RequiredUnavailable for a stale handle;
// compilation errors unchanged. The context keeps the
// caller's request, not the restricted one. Steps go to `steps` when given.
Result<ContextView> CompileView(const ViewRegistry& registry, const ContextGraph& graph,
                                const ContextViewHandle& handle, const ContextRequest& request, LineCounter& lines,
                                std::optional<std::string_view> authority = std::nullopt,
                                StepCollector* steps = nullptr);

// Succeeds when the handle is current, the context was made under it, its
// snapshot and id hold, and compiling its request now gives the same scope
// id and an equal snapshot (ids and graph revisions aside). Errors in that
// order: RequiredUnavailable, BaseMismatch, the snapshot check's kind,
// Integrity, the compilation's kind, BaseMismatch.
Status RevalidateViewContext(const ViewRegistry& registry, const ContextGraph& graph,
                             const ContextViewHandle& handle, const ContextView& context, LineCounter& lines,
                             std::optional<std::string_view> authority = std::nullopt,
                             StepCollector* steps = nullptr);

// A view context with its rendered evidence text, as `compile_view` answers.
struct RenderedViewContext {
  ContextView context;
  std::string rendered;
};
inline constexpr auto kRenderedViewContextFields = Fields<RenderedViewContext>(
    Field<&RenderedViewContext::context, AsRecord<kContextViewFields>>("context"),
    Field<&RenderedViewContext::rendered>("rendered"));

// CompileView, with the evidence text of the compiled snapshot.
Result<RenderedViewContext> CompileRenderedView(const ViewRegistry& registry, const ContextGraph& graph,
                                                const ContextViewHandle& handle, const ContextRequest& request,
                                                LineCounter& lines,
                                                std::optional<std::string_view> authority = std::nullopt);

// `explain_view`: revalidates the context, collecting the steps of its
// recompilation, and explains its snapshot by them. Errors: those of
// RevalidateViewContext, then Integrity when the request cannot be digested.
Result<SelectionExplanation> ExplainViewContext(const ViewRegistry& registry, const ContextGraph& graph,
                                                const ContextViewHandle& handle, const ContextView& context,
                                                LineCounter& lines,
                                                std::optional<std::string_view> authority = std::nullopt);

Value ContextViewToValue(const ContextView& context);

}  // namespace morix
