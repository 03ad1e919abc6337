// The journal as the broker uses it: opening the store at start-up
// (creating it, or verifying it and restoring the core under a new epoch,
// then appending the start event), and appending an event with a capture of
// the core.
//
//   BrokerResult<OpenedJournal> j = OpenJournalStore(options, std::move(core));
//   if (!j) return j.error();                  // refuses the init
//   hello.storage.restored = j->restored;
//   AppendResult r = AppendEvent(j->store, j->core, event);
#pragma once

#include "broker/journal/capture.h"
#include "broker/journal/restore.h"
#include "broker/journal/store.h"
#include "broker/sources/core.h"

namespace morix::journal {

struct OpenedJournal {
  JournalStore store;
  broker::BrokerCore core;  // the given core for a new store, the restored one otherwise
  bool restored = false;
};

// Opens the store with `core` freshly built by start-up. A new database
// keeps `core`; an existing one is verified and its checkpoint restored into
// a new core (the init's domain, graph limits and retention limits, a new
// epoch) in place of it. Then the start event (`initialize` or `resume`) is
// appended and the directory flushed. The errors of OpenStoreDatabase,
// RecoverStore, RestoreBrokerCore and AppendEvent, or Unavailable when the
// directory cannot be flushed.
BrokerResult<OpenedJournal> OpenJournalStore(const BrokerStorageOptions& options, broker::BrokerCore core,
                                             FileSystem& fs = SystemFileSystem());

// AppendEvent with a capture of `core`, which is read, not changed.
AppendResult AppendEvent(JournalStore& store, const broker::BrokerCore& core, const Event& event);

}  // namespace morix::journal
