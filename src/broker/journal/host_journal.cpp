/*
 * Brackets each host write between a prepare step and Finish. A prepare method runs while the core
 * is still unchanged and stores an event with the expected revisions plus an undo image. Finish
 * then reads the resulting revisions from the changed core and appends the event. The event and
 * the undo pass between the two steps in a pair of optionals that Begin fills together, so one
 * write is held at a time and a later prepare replaces it.
 */
#include "broker/journal/host_journal.h"

#include "broker/journal/journal.h"
#include "broker/sources/proposals.h"
#include "broker/sources/revisions.h"
#include "broker/sources/transactions.h"

namespace morix::journal {

void HostJournal::Begin(EventOperation op, const broker::BrokerCore& core, broker::RevisionMap expected,
                        broker::WriteUndo undo) {
  // The last field, the resulting revisions, stays empty until Finish fills it. The epoch is taken
  // now, and AppendEvent refuses an event whose epoch is not the core's.
  pending_ = Event{op, core.epoch, std::move(expected), {}};
  undo_ = std::move(undo);
}

BrokerStatus HostJournal::PrepareReplaceSource(const broker::BrokerCore& core, std::string_view source,
                                               const broker::SourceRevision& expected) {
  Begin(EventOperation::kReplaceSource, core, {{std::string(source), expected}},
        broker::SaveSourceWrite(core, source));
  return {};
}

BrokerStatus HostJournal::PrepareCommitSourceReplace(const broker::BrokerCore& core,
                                                     const broker::SourceTransaction& transaction) {
  // Dropped first, so after an error below a Finish returns kNothing instead of journaling an
  // earlier write.
  pending_.reset();
  // Read before the commit consumes the transaction.
  auto open = broker::LookupSourceTransaction(core, transaction);
  if (!open) return open.error();
  const broker::PendingReplace& txn = **open;
  broker::WriteUndo undo = broker::SaveSourceWrite(core, txn.source);
  // The commit consumes the transaction, so the undo has to hold it as well as the source.
  broker::SaveTransaction(undo, core, transaction.id);
  Begin(EventOperation::kReplaceSource, core, {{txn.source, txn.expected}}, std::move(undo));
  return {};
}

BrokerStatus HostJournal::PrepareSetEdge(const broker::BrokerCore& core, std::string_view from, std::string_view to,
                                         EdgeKind kind, const broker::RevisionMap& expected) {
  // The host's map as sent: a set_edge that succeeds has named exactly the
  // sources it touches.
  Begin(EventOperation::kSetEdge, core, expected, broker::SaveEdgeWrite(core, from, to, kind, expected));
  return {};
}

BrokerStatus HostJournal::PrepareAdmitProposal(const broker::BrokerCore& core, std::string_view proposal_id) {
  pending_.reset();
  auto expectation = broker::LookupProposalExpectation(core, proposal_id);
  if (!expectation) return expectation.error();
  // Uses the source name before the move into Begin takes it.
  broker::WriteUndo undo = broker::SaveSourceWrite(core, expectation->first);
  broker::SaveProposal(undo, core, proposal_id);
  Begin(EventOperation::kAdmitProposal, core, {{std::move(expectation->first), expectation->second}},
        std::move(undo));
  return {};
}

HostJournal::Outcome HostJournal::Finish(broker::BrokerCore& core, bool succeeded) {
  if (!pending_) return Outcome::kNothing;
  Event event = std::move(*pending_);
  broker::WriteUndo undo = std::move(*undo_);
  // Cleared before any outcome is known, so a second Finish finds nothing to append or undo.
  pending_.reset();
  undo_.reset();
  if (!succeeded) return Outcome::kNothing;
  for (const auto& [name, revision] : event.expected) {
    auto now = broker::HostSourceRevision(core, name);
    // Without this revision the entry would be incomplete although the core has already changed,
    // so the broker stops.
    if (!now) return Outcome::kStop;
    event.resulting.emplace(name, *now);
  }
  AppendResult appended = AppendEvent(store_, core, event);
  if (appended) return Outcome::kJournaled;
  if (!appended.error().refused_for_size) return Outcome::kStop;
  // Nothing was written: the write leaves no trace, in memory either.
  if (!broker::UndoWrite(core, std::move(undo))) return Outcome::kStop;
  return Outcome::kRefusedForSize;
}

}  // namespace morix::journal
