// Review and view command arms.
#include "worker/review_arms.h"

#include <type_traits>

#include "review/answer_check.h"
#include "review/claim_keys.h"
#include "select/compile.h"
#include "select/explain.h"
#include "select/snapshot.h"
#include "views/context.h"
#include "views/registry.h"
#include "worker/state.h"

namespace morix {

// Each arm keeps the outcome in a local, returns its error at once, and converts the value only
// after that. Documents and view specs are moved out of the command, so it cannot be handled a
// second time.
Result<Value> HandleReviewCommand(WorkerState& s, protocol::Command& command) {
  return std::visit(
      [&s](auto& c) -> Result<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, protocol::ReviewKeysCommand>) {
          auto keys = ReviewKeys(c.draft);
          if (!keys) return keys.error();
          return ReviewKeysToValue(*keys);
        } else if constexpr (std::is_same_v<C, protocol::CheckAnswerCommand>) {
          // A malformed draft or review fails before anything is compiled.
          auto prepared = PrepareAnswerCheck(c.draft, c.reviews, c.policy);
          if (!prepared) return prepared.error();
          // Compiled from the graph as it is now, so the draft is judged against current content
          // and not against a snapshot the host holds.
          auto snapshot = CompileContext(s.graph, c.request, s.lines, nullptr);
          if (!snapshot) return snapshot.error();
          auto review = AssessAnswerDraft(s.graph, *snapshot, c.draft, c.reviews, c.policy, *prepared);
          if (!review) return review.error();
          return AnswerReviewToValue(*review);
        } else if constexpr (std::is_same_v<C, protocol::DefineViewCommand>) {
          auto handle = s.views.DefineView(std::move(c.spec));
          if (!handle) return handle.error();
          return ViewHandleToValue(*handle);
        } else if constexpr (std::is_same_v<C, protocol::RevokeViewCommand>) {
          return Value::Bool(s.views.RevokeView(c.view_id));
        } else if constexpr (std::is_same_v<C, protocol::CompileViewCommand>) {
          auto context = CompileView(s.views, s.graph, c.view, c.request, s.lines);
          if (!context) return context.error();
          Value v = Value::Object();
          // The text and the context value both come from the same compiled context, which is only
          // read here, so they describe the same blocks.
          v.Set("rendered", Value::String(RenderEvidenceText(context->snapshot.blocks)));
          v.Set("context", ContextViewToValue(*context));
          return v;
        } else if constexpr (std::is_same_v<C, protocol::ExplainViewCommand>) {
          StepCollector steps;
          // Fills `steps` while it checks the host's context against the view and the graph. It
          // must run before the explanation is built, which takes the steps over by move; a
          // context that fails the check gets no explanation.
          MORIX_TRY(RevalidateViewContext(s.views, s.graph, c.view, c.context, s.lines, std::nullopt, &steps));
          auto explanation = BuildSelectionExplanation(c.context.snapshot.id, c.context.request, s.graph.revision(),
                                                       std::move(steps));
          if (!explanation) return explanation.error();
          return ExplanationToValue(*explanation);
        } else if constexpr (std::is_same_v<C, protocol::ReplaceViewSourceCommand>) {
          auto summary = ReplaceViewSource(s.views, s.graph, c.view, c.source, std::move(c.documents));
          if (!summary) return summary.error();
          return ReplaceSummaryToValue(*summary);
        } else if constexpr (std::is_same_v<C, protocol::CheckViewAnswerCommand>) {
          // The context arrives in the command, so it is checked against the view and graph before
          // its snapshot is used to judge the draft.
          MORIX_TRY(RevalidateViewContext(s.views, s.graph, c.view, c.context, s.lines));
          auto review = CheckAnswerDraft(s.graph, c.context.snapshot, c.draft, c.reviews, c.policy);
          if (!review) return review.error();
          ViewAssessment assessment{c.context.id, s.graph.revision(), std::move(*review)};
          return ViewAssessmentToValue(assessment);
        } else {
          // Unlike the closing arm of HandleCommand, this one accepts any type: a command newly
          // added to the variant compiles and is answered InvalidInput here.
          return WorkerError::kInvalidInput;
        }
      },
      command);
}

}  // namespace morix
