// Where start-up opens the broker's store: given the checked storage options
// and the core just built, it returns the core to run (the one given, or one
// restored from the store under a new epoch), the journal hook the owner
// loop runs around host commands, and whether the store existed before.
//
//   BrokerResult<OpenedStore> s = OpenBrokerStore(options, std::move(core));
#pragma once

#include <memory>

#include "broker/commands/owner_loop.h"
#include "broker/sources/core.h"
#include "broker_worker/base/config.h"

namespace morix::runtime {

struct OpenedStore {
  broker::BrokerCore core;
  std::unique_ptr<broker::HostCommandJournal> journal;
  bool restored = false;
};

// A new store keeps `core`; an existing one is verified and restored into a
// new core under a new epoch. The start event is appended before it
// returns. Every failure refuses the init with its code (the kinds of
// OpenJournalStore).
BrokerResult<OpenedStore> OpenBrokerStore(const BrokerStorageOptions& options, broker::BrokerCore core);

}  // namespace morix::runtime
