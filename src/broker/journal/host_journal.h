// Journaling of the host commands that change the broker's sources or
// links: `replace_source`, `commit_source_replace`, `set_edge` and
// `admit_proposal`. The entry's expected revisions are fixed before the
// command runs, its resulting ones read after it, and the entry is appended
// with a checkpoint before the reply. A write whose entry is refused for
// size alone is put back and answered Quota, and the broker goes on; any
// other failed append stops the broker without a reply.
//
//   HostJournal journal(std::move(store));
//   MORIX_TRY(journal.PrepareReplaceSource(core, cmd.source, cmd.expected));
//   auto result = RunTheCommand();
//   switch (journal.Finish(core, result.ok())) { ... }
#pragma once

#include <optional>
#include <string_view>

#include "broker/journal/event.h"
#include "broker/journal/store.h"
#include "broker/sources/core.h"
#include "broker/sources/undo.h"

namespace morix::journal {

class HostJournal {
 public:
  explicit HostJournal(JournalStore store) : store_(std::move(store)) {}
  HostJournal(HostJournal&&) noexcept = default;
  HostJournal& operator=(HostJournal&&) noexcept = default;

  // Before the command: its entry with `expected` filled, and what it may
  // change saved. An error is the command's answer (dispatched) and the
  // command does not run: Stale for a commit of a transaction that is not
  // open, the proposal lookup's AccessDenied or Conflict for an admission.
  BrokerStatus PrepareReplaceSource(const broker::BrokerCore& core, std::string_view source,
                                    const broker::SourceRevision& expected);
  BrokerStatus PrepareCommitSourceReplace(const broker::BrokerCore& core,
                                          const broker::SourceTransaction& transaction);
  BrokerStatus PrepareSetEdge(const broker::BrokerCore& core, std::string_view from, std::string_view to,
                              EdgeKind kind, const broker::RevisionMap& expected);
  BrokerStatus PrepareAdmitProposal(const broker::BrokerCore& core, std::string_view proposal_id);

  enum class Outcome : uint8_t {
    kNothing,          // nothing was prepared, or the command failed: answer as it is
    kJournaled,        // the entry is durable: answer as it is
    kRefusedForSize,   // put back, nothing written: answer Quota and go on
    kStop,             // the append failed: no answer, the broker stops
  };

  // After the prepared command ran; `succeeded` whether it did. The core
  // is changed only when a refused write is put back.
  Outcome Finish(broker::BrokerCore& core, bool succeeded);

  const JournalStore& store() const { return store_; }

 private:
  void Begin(EventOperation op, const broker::BrokerCore& core, broker::RevisionMap expected,
             broker::WriteUndo undo);

  JournalStore store_;
  std::optional<Event> pending_;
  std::optional<broker::WriteUndo> undo_;
};

}  // namespace morix::journal
