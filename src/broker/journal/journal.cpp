/*
 * Connects the core to the store. An append takes its checkpoint from the live core through a
 * callback, and opening an existing store verifies it and rebuilds the core before the start event
 * is appended.
 */
#include "broker/journal/journal.h"

namespace morix::journal {

AppendResult AppendEvent(JournalStore& store, const broker::BrokerCore& core, const Event& event) {
  // The callback borrows the core and is used only within this call.
  return AppendEvent(store, event, core.epoch,
                     [&core](std::string& bytes, uint64_t limit) { return EncodeCoreCheckpoint(core, limit, bytes); });
}

BrokerResult<OpenedJournal> OpenJournalStore(const BrokerStorageOptions& options, broker::BrokerCore core,
                                             FileSystem& fs) {
  auto opened = OpenStoreDatabase(options, fs);
  if (!opened) return opened.error();
  JournalStore store = std::move(opened->store);
  const bool restored = opened->existing;
  if (restored) {
    auto envelope = RecoverStore(store);
    if (!envelope) return envelope.error();
    auto rebuilt = RestoreBrokerCore(core.env(), core.graph.name(), core.graph.limits(), core.limits, *envelope);
    if (!rebuilt) return rebuilt.error();
    core = std::move(*rebuilt);
  }
  // Built after the restore, so a resume event carries the new epoch, which AppendEvent compares
  // with the core's.
  Event start{restored ? EventOperation::kResume : EventOperation::kInitialize, core.epoch, {}, {}};
  if (auto appended = AppendEvent(store, core, start); !appended) return appended.error().kind;
  MORIX_TRY(FsyncRetrying(fs, store.files().directory.get()));
  return OpenedJournal{std::move(store), std::move(core), restored};
}

}  // namespace morix::journal
