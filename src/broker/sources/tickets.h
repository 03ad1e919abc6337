// Tickets: the broker's record of one context an agent compiled, with the
// source revisions of the grant's scope it saw; the source authority digest
// over those revisions; the gate every use of a ticket passes first; and the
// agent operations that create, prove, explain, cite and release tickets.
//
//   BrokerResult<CompiledTicket> t = AgentCompileTicket(core, lines, credential, request);
//   BrokerResult<ProvedTicket> p = ProveTicket(core, lines, t->grant_key, t->id);
//   BrokerStatus gone = DropAgentTicket(core, credential, t->id);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/sources/core.h"
#include "broker/sources/grants.h"
#include "common/records.h"
#include "common/value.h"
#include "select/explain.h"
#include "tokenizer/line_counts.h"
#include "select/steps.h"

namespace morix::broker {

inline constexpr std::string_view kSourceAuthorityTag = "morix.broker-source-authority.v1";

// One entry per allowed source of the grant's view, each at the broker epoch
// and the source's version (0 without an entry). An empty scope gives an
// empty map. Never fails.
RevisionMap CollectScopeRevisions(const BrokerCore& core, const AgentGrant& grant);

// The tagged digest of [epoch, revision map]; Integrity when it cannot be
// formatted.
BrokerResult<std::string> SourceAuthorityDigest(std::string_view epoch, const RevisionMap& revisions);

// The retained size of a ticket: 1024 plus the compact JSON of [owner,
// context, revisions, submission or null] and, when bound, the handoff
// record as a fifth element. Quota when it passes `limit`.
BrokerResult<uint64_t> MeasureTicket(std::string_view owner, const ContextView& context,
                                     const RevisionMap& revisions, const Submission* submission,
                                     const HandoffRecord* handoff, uint64_t limit);

// A ticket that passed the gate: read in place, valid until the core's maps
// change.
struct TicketAuthority {
  Ticket* ticket = nullptr;
  const AgentGrant* grant = nullptr;
  std::string digest;  // source authority of the ticket's recorded revisions
};

// The gate in front of every use of a ticket, in this order: AccessDenied
// when no grant is held under `grant_key`, its lease has ended, no ticket
// has the id, the ticket belongs to another grant or its deadline has come;
// the scope's freshness error (Stale, Unavailable); Stale when a revision of
// the scope moved since the ticket was compiled; Integrity when the digest
// cannot be formatted. Agent commands pass the caller's grant key, host
// commands the ticket's own owner. Changes nothing.
BrokerResult<TicketAuthority> TicketSourceAuthority(BrokerCore& core, std::string_view grant_key,
                                                    std::string_view ticket_id);

// The gate, then the proof that the ticket's context is still what the
// grant's view compiles now (the view context check's kinds, unchanged).
// `steps`, when given, receives the selection steps of that recompilation.
BrokerResult<TicketAuthority> ProveTicket(BrokerCore& core, LineCounter& lines, std::string_view grant_key,
                                          std::string_view ticket_id, StepCollector* steps = nullptr);

// What agent compile stored.
struct CompiledTicket {
  std::string id;
  const Ticket* ticket = nullptr;  // in the core's map
  std::string rendered;            // the evidence text of the context's snapshot
};

// Sweeps expired grants and records (that stays done whatever follows),
// then, the first failure winning: AccessDenied for a session that does not
// authenticate; Quota for a request max_tokens above the grant's, the
// broker's or the grant's ticket count reached; the scope's freshness error;
// Integrity for an authority digest that cannot be formatted; the view
// compilation's kind; Quota for a ticket over the grant's max_retained_bytes
// or past a retention budget (AccessDenied when the grant went meanwhile);
// InvalidInput when the deadline cannot be represented; Unavailable when the
// random source fails or draws a ticket id already in use. Nothing but the
// sweep changes before the ticket is stored. Its deadline is the earlier of
// the ticket lifetime and the grant's lease end.
BrokerResult<CompiledTicket> AgentCompileTicket(BrokerCore& core, LineCounter& lines,
                                                const SessionCredential& credential, const ContextRequest& request);

// AccessDenied for a session that does not authenticate; then ProveTicket's
// errors. Changes nothing.
BrokerStatus AgentRevalidateTicket(BrokerCore& core, LineCounter& lines, const SessionCredential& credential,
                                   std::string_view ticket_id);

// As AgentRevalidateTicket, with the selection explanation of the fresh
// compilation for the ticket's request under the graph's current revision.
BrokerResult<SelectionExplanation> AgentExplainTicket(BrokerCore& core, LineCounter& lines,
                                                      const SessionCredential& credential,
                                                      std::string_view ticket_id);

// As AgentRevalidateTicket, then every citation of the ticket's snapshot
// whose node id is `node_id`, in block order and citation order, repeats
// kept; AccessDenied when there is none.
BrokerResult<std::vector<Citation>> AgentTicketCitations(BrokerCore& core, LineCounter& lines,
                                                         const SessionCredential& credential,
                                                         std::string_view ticket_id, std::string_view node_id);

// Removes the caller's ticket, whether or not its lifetime has ended.
// AccessDenied for a session that does not authenticate, an unknown ticket
// or one of another grant (which then stays). No sweep runs.
BrokerStatus DropAgentTicket(BrokerCore& core, const SessionCredential& credential, std::string_view ticket_id);

// {"context":..,"rendered":..,"ticket":..}; the texts are moved out.
Value CompiledTicketValue(CompiledTicket compiled);

}  // namespace morix::broker
