// Agent commands on tickets and answers; host commands on submissions and
// execution. Each arm is one call into the ticket, submission or execution
// operations and the writing of its result.
#include "broker/commands/execution.h"
#include "broker/commands/handlers.h"
#include "broker/sources/submissions.h"
#include "broker/sources/tickets.h"
#include "select/explain.h"
#include "select/snapshot.h"

namespace morix::broker {

// The compiled ticket is moved into the reply, which spares a copy; it must not be read after this
// call.
BrokerResult<Value> AgentCompile(CommandContext& ctx, const SessionCredential& credential, agent::Compile command) {
  BrokerResult<CompiledTicket> compiled = AgentCompileTicket(ctx.core, ctx.lines, credential, command.request);
  if (!compiled) return compiled.error();
  return CompiledTicketValue(std::move(*compiled));
}

// Null says the ticket passed. A ticket that fails is reported as the operation's error, so a
// client has to look at the error and not at the value.
BrokerResult<Value> AgentRevalidate(CommandContext& ctx, const SessionCredential& credential,
                                    agent::Revalidate command) {
  MORIX_TRY(AgentRevalidateTicket(ctx.core, ctx.lines, credential, command.ticket));
  return Value::Null();
}

BrokerResult<Value> AgentExplain(CommandContext& ctx, const SessionCredential& credential, agent::Explain command) {
  BrokerResult<SelectionExplanation> explanation = AgentExplainTicket(ctx.core, ctx.lines, credential, command.ticket);
  if (!explanation) return explanation.error();
  return ExplanationToValue(*explanation);
}

// Takes a node_id beside the ticket, where AgentExplain takes the ticket alone.
BrokerResult<Value> AgentCitations(CommandContext& ctx, const SessionCredential& credential,
                                   agent::Citations command) {
  BrokerResult<std::vector<Citation>> citations =
      AgentTicketCitations(ctx.core, ctx.lines, credential, command.ticket, command.node_id);
  if (!citations) return citations.error();
  return CitationsToValue(*citations);
}

// The one arm here that does not pass ctx.lines, since dropping a ticket asks only for the core,
// the credential and the ticket.
BrokerResult<Value> AgentForgetTicket(CommandContext& ctx, const SessionCredential& credential,
                                      agent::ForgetTicket command) {
  MORIX_TRY(DropAgentTicket(ctx.core, credential, command.ticket));
  return Value::Null();
}

// The id in the reply is what ties later steps to this answer: HostCheckAnswer and
// HostBindExecution each take a submission_id next to the ticket. The draft is moved away and is
// gone from the command afterwards.
BrokerResult<Value> AgentSubmitAnswer(CommandContext& ctx, const SessionCredential& credential,
                                      agent::SubmitAnswer command) {
  BrokerResult<std::string> id =
      SubmitTicketAnswer(ctx.core, ctx.lines, credential, command.ticket, std::move(command.draft));
  if (!id) return id.error();
  Value v = Value::Object();
  v.Set("submission_id", Value::String(std::move(*id)));
  return v;
}

// Finds the submission by the ticket alone, so the host needs no submission id to read it.
BrokerResult<Value> HostSubmission(CommandContext& ctx, host::Submission command) {
  BrokerResult<SubmissionView> view = ReadTicketSubmission(ctx.core, ctx.lines, command.ticket);
  if (!view) return view.error();
  return SubmissionViewValue(*view);
}

// An assessment is written as a normal reply whatever it says; only a failure to make one becomes
// an error. A host must therefore read the assessment and not take a successful reply as approval.
BrokerResult<Value> HostCheckAnswer(CommandContext& ctx, host::CheckAnswer command) {
  BrokerResult<ViewAssessment> checked = ReviewTicketSubmission(ctx.core, ctx.lines, command.ticket,
                                                                command.submission_id, command.reviews, command.policy);
  if (!checked) return checked.error();
  return ViewAssessmentToValue(*checked);
}

// The first of two steps. It returns a binding for the ticket and submission, and
// HostTakeExecutionHandoff then takes a binding in place of those separate ids. The effect id and
// intent digest are moved into the call.
BrokerResult<Value> HostBindExecution(CommandContext& ctx, host::BindExecution command) {
  BrokerResult<ExecutionBinding> binding =
      BindExecution(ctx.core, ctx.lines, command.ticket, command.submission_id, std::move(command.effect_id),
                    std::move(command.intent_digest), command.review);
  if (!binding) return binding.error();
  return ExecutionBindingToValue(*binding);
}

// The binding is used again for the reply after the operation has run, so it must not be moved
// into the call. The review is passed afresh here and is not taken from the binding step.
BrokerResult<Value> HostTakeExecutionHandoff(CommandContext& ctx, host::TakeExecutionHandoff command) {
  BrokerResult<ViewAssessment> checked = TakeExecutionHandoff(ctx.core, ctx.lines, command.binding, command.review);
  if (!checked) return checked.error();
  return HandoffValue(command.binding, *checked);
}

}  // namespace morix::broker
