// Tickets: scope revisions, the source authority digest, ticket sizing, the
// ticket gate and the agent commands on tickets.
#include "broker/sources/tickets.h"

#include <algorithm>
#include <utility>

#include "broker/sources/grants.h"
#include "broker/sources/provenance.h"
#include "broker/sources/record_json.h"
#include "broker/sources/retention.h"
#include "broker/sources/ticket_json_internal.h"
#include "common/digest.h"
#include "select/snapshot.h"
#include "views/context.h"

namespace morix::broker {

// Reads each revision at the moment of the call, so two calls for one grant differ once a source
// in its scope moves. AgentCompileTicket stores the result in the ticket, and
// TicketSourceAuthority collects it again and compares the two maps.
RevisionMap CollectScopeRevisions(const BrokerCore& core, const AgentGrant& grant) {
  RevisionMap revisions;
  for (const std::string& source : grant.spec.view.allowed_sources) {
    // The end hint makes the insertion cheap when the names come in the map's own order. In
    // another order the entries still land in their right places, and a repeated name adds
    // nothing.
    revisions.emplace_hint(revisions.end(), source, CurrentSourceRevision(core, source));
  }
  return revisions;
}

// Compilation and the later proof both come through here, so an equal epoch and equal revisions
// give the digest the context was compiled under. A change to the tag, the element order or the
// map's JSON must therefore reach both sides at once.
BrokerResult<std::string> SourceAuthorityDigest(std::string_view epoch, const RevisionMap& revisions) {
  std::string payload;
  JsonWriter w(payload);
  w.BeginArray().String(epoch);
  WriteRevisionMapJson(w, revisions);
  w.EndArray();
  Result<std::string> digest = TaggedDigest(kSourceAuthorityTag, payload);
  if (!digest) return BrokerError::kIntegrity;
  return std::move(*digest);
}

// Writes the ticket as JSON into the writer that MeasureRetained supplies and takes the size from
// there. The fields counted here must keep matching what a ticket holds, or the size charged for
// it drifts from its content.
BrokerResult<uint64_t> MeasureTicket(std::string_view owner, const ContextView& context,
                                     const RevisionMap& revisions, const Submission* submission,
                                     const HandoffRecord* handoff, uint64_t limit) {
  return MeasureRetained(limit, [&](auto& w) {
    w.BeginArray().String(owner);
    WriteContextViewJson(w, context);
    WriteRevisionMapJson(w, revisions);
    if (submission != nullptr) {
      WriteSubmissionJson(w, *submission);
    } else {
      // The null keeps the submission's place, so the array has four elements without a handoff
      // and a handoff is the fifth whether or not there is a draft.
      w.Null();
    }
    if (handoff != nullptr) WriteHandoffRecordJson(w, *handoff);
    w.EndArray();
  });
}

// An unknown id and another grant's ticket give the same error, so a caller cannot learn from it
// that a ticket exists. The pointers returned lead into the core's maps, and nothing is copied but
// the digest.
BrokerResult<TicketAuthority> TicketSourceAuthority(BrokerCore& core, std::string_view grant_key,
                                                    std::string_view ticket_id) {
  auto grant = core.agent_grants.find(grant_key);
  if (grant == core.agent_grants.end()) return BrokerError::kAccessDenied;
  // The end itself no longer counts as inside the lease: with a lease_end of 100, a clock at 99
  // passes and one at 100 is refused. The ticket's deadline below follows the same rule.
  if (!(core.env().Now() < grant->second.lease_end)) return BrokerError::kAccessDenied;
  auto ticket = core.tickets.find(ticket_id);
  if (ticket == core.tickets.end()) return BrokerError::kAccessDenied;
  if (ticket->second.owner != grant_key) return BrokerError::kAccessDenied;
  if (!(core.env().Now() < ticket->second.deadline)) return BrokerError::kAccessDenied;
  MORIX_TRY(CheckScopeFreshness(core, grant->second));
  // Only versions and epochs are compared: a write that left a source's
  // version where it was does not make the ticket stale.
  if (CollectScopeRevisions(core, grant->second) != ticket->second.revisions) return BrokerError::kStale;
  // The recorded revisions equal the current ones by now, so this digest describes both the
  // ticket's compilation and the present state of the scope.
  BrokerResult<std::string> digest = SourceAuthorityDigest(core.epoch, ticket->second.revisions);
  if (!digest) return digest.error();
  return TicketAuthority{&ticket->second, &grant->second, std::move(*digest)};
}

// The gate runs first because the recompilation needs the grant's view, the stored context and the
// digest it yields. The gate's result is handed back unchanged, so callers go on with the ticket
// that was just proved instead of looking it up again.
BrokerResult<TicketAuthority> ProveTicket(BrokerCore& core, LineCounter& lines, std::string_view grant_key,
                                          std::string_view ticket_id, StepCollector* steps) {
  BrokerResult<TicketAuthority> gate = TicketSourceAuthority(core, grant_key, ticket_id);
  if (!gate) return gate.error();
  MORIX_TRY(RevalidateViewContext(core.views, core.graph, gate->grant->view, gate->ticket->context, lines,
                                  std::string_view(gate->digest), steps));
  return gate;
}

// Does all the work that can fail before the ticket enters the map, so an error needs no undoing.
// The sweep comes before authentication because the grant reference taken from the session is used
// down to the end, and a later sweep could remove what it refers to.
BrokerResult<CompiledTicket> AgentCompileTicket(BrokerCore& core, LineCounter& lines,
                                                const SessionCredential& credential, const ContextRequest& request) {
  SweepExpiredGrants(core);
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  const AgentGrant& grant = *session->grant;
  const runtime::AgentLimits& limits = grant.spec.limits;
  if (request.max_tokens > limits.max_tokens) return BrokerError::kQuota;
  // The broker's total is a plain size check and comes before the count by owner, which walks over
  // all tickets. Both limits refuse at equality: with a maximum of 3, a third ticket is accepted
  // and a fourth is not.
  if (core.tickets.size() >= core.limits.max_tickets) return BrokerError::kQuota;
  uint64_t owned = static_cast<uint64_t>(std::count_if(core.tickets.begin(), core.tickets.end(), [&](const auto& t) {
    return t.second.owner == session->key;
  }));
  if (owned >= limits.max_tickets) return BrokerError::kQuota;
  MORIX_TRY(CheckScopeFreshness(core, grant));

  RevisionMap revisions = CollectScopeRevisions(core, grant);
  BrokerResult<std::string> authority = SourceAuthorityDigest(core.epoch, revisions);
  if (!authority) return authority.error();
  // The context is compiled under the digest of the same revisions that are stored in the ticket.
  // ProveTicket rebuilds that digest from the stored map, so taking the two from different moments
  // would make a fresh ticket fail its proof.
  Result<RenderedViewContext> compiled =
      CompileRenderedView(core.views, core.graph, grant.view, request, lines, std::string_view(*authority));
  if (!compiled) return compiled.error();
  ContextView& context = compiled->context;
  // A new ticket has neither submission nor handoff, so its size counts a null in the submission's
  // place.
  BrokerResult<uint64_t> size =
      MeasureTicket(session->key, context, revisions, nullptr, nullptr, limits.max_retained_bytes);
  if (!size) return size.error();
  MORIX_TRY(ChargeRetention(core, session->key, 0, *size));
  BrokerResult<MonoTime> deadline = runtime::DeadlineAfterMs(core.env(), limits.ticket_lifetime_ms);
  if (!deadline) return deadline.error();
  BrokerResult<std::string> id = core.env().RandomHexToken();
  if (!id) return id.error();
  // Without this check emplace would leave the existing ticket in place, and the caller would be
  // given another ticket under its new id.
  if (core.tickets.find(*id) != core.tickets.end()) return BrokerError::kUnavailable;

  CompiledTicket out;
  out.rendered = std::move(compiled->rendered);
  Ticket ticket;
  ticket.context = std::move(context);
  ticket.owner = session->key;
  ticket.revisions = std::move(revisions);
  // With a clock at 1000, a lifetime of 5000 and a lease ending at 4000, the deadline is 4000 and
  // not 6000, so a ticket cannot outlive the lease it was compiled under.
  ticket.deadline = std::min(*deadline, grant.lease_end);
  ticket.retained_bytes = *size;
  // The key is copied from the id here, which must stay intact until the next line moves it into
  // the result.
  auto stored = core.tickets.emplace(*id, std::move(ticket)).first;
  out.id = std::move(*id);
  out.ticket = &stored->second;
  return out;
}

// The grant key comes from the authenticated session and not from the caller's arguments, which is
// what limits the proof to the caller's own tickets. Only the verdict is kept.
BrokerStatus AgentRevalidateTicket(BrokerCore& core, LineCounter& lines, const SessionCredential& credential,
                                   std::string_view ticket_id) {
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  BrokerResult<TicketAuthority> proved = ProveTicket(core, lines, session->key, ticket_id);
  if (!proved) return proved.error();
  return {};
}

BrokerResult<SelectionExplanation> AgentExplainTicket(BrokerCore& core, LineCounter& lines,
                                                      const SessionCredential& credential,
                                                      std::string_view ticket_id) {
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  StepCollector steps;
  // The steps are gathered by the recompilation inside the proof, so the explanation needs no
  // second compilation. They are used only after the proof has succeeded.
  BrokerResult<TicketAuthority> proved = ProveTicket(core, lines, session->key, ticket_id, &steps);
  if (!proved) return proved.error();
  const ContextView& context = proved->ticket->context;
  Result<SelectionExplanation> explanation =
      BuildSelectionExplanation(context.snapshot.id, context.request, core.graph.revision(), std::move(steps));
  if (!explanation) return explanation.error();
  return std::move(*explanation);
}

// Searches the stored snapshot only after the proof has shown that it still holds. The citations
// are copied out, so the result stays valid when the ticket is dropped.
BrokerResult<std::vector<Citation>> AgentTicketCitations(BrokerCore& core, LineCounter& lines,
                                                         const SessionCredential& credential,
                                                         std::string_view ticket_id, std::string_view node_id) {
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  BrokerResult<TicketAuthority> proved = ProveTicket(core, lines, session->key, ticket_id);
  if (!proved) return proved.error();
  std::vector<Citation> found;
  for (const EvidenceBlock& block : proved->ticket->context.snapshot.blocks) {
    for (const Citation& citation : block.citations) {
      if (citation.node_id == node_id) found.push_back(citation);
    }
  }
  // A node the snapshot does not cite gets the same error as an unknown ticket, so the caller
  // cannot tell the two apart.
  if (found.empty()) return BrokerError::kAccessDenied;
  return found;
}

// Skips the gate on purpose of release: neither freshness nor revisions are looked at, so a stale
// ticket can still be removed and its place in both ticket counts freed. Ownership is checked
// before the erase.
BrokerStatus DropAgentTicket(BrokerCore& core, const SessionCredential& credential, std::string_view ticket_id) {
  BrokerResult<GrantSession> session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  auto ticket = core.tickets.find(ticket_id);
  if (ticket == core.tickets.end() || ticket->second.owner != session->key) return BrokerError::kAccessDenied;
  core.tickets.erase(ticket);
  return {};
}

// Reads the context through the ticket pointer, which must not be null and must still lead to the
// stored ticket, so call this before anything removes it.
Value CompiledTicketValue(CompiledTicket compiled) {
  Value v = Value::Object();
  v.Set("context", ContextViewToValue(compiled.ticket->context));
  v.Set("rendered", Value::String(std::move(compiled.rendered)));
  v.Set("ticket", Value::String(std::move(compiled.id)));
  return v;
}

}  // namespace morix::broker
