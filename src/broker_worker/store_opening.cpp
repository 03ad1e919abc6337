/*
 * Opens the journal store for start-up and wraps it in the hook that the owner loop calls around
 * host commands. Prepare turns a command into a journal entry before it takes effect, and Finish
 * settles that entry with the outcome and may replace the command's result.
 */
#include "broker_worker/store_opening_internal.h"

#include <type_traits>
#include <variant>

#include "broker/journal/host_journal.h"
#include "broker/journal/journal.h"

namespace morix::runtime {
namespace {

// The owner loop's hook over the journal: the four writes prepare an entry,
// every other command passes untouched.
class OwnerJournal final : public broker::HostCommandJournal {
 public:
  explicit OwnerJournal(journal::JournalStore store) : journal_(std::move(store)) {}

  BrokerStatus Prepare(const broker::BrokerCore& core, const broker::HostCommand& command) override {
    namespace host = broker::host;
    // Each branch compiles for its own command type alone. A new command that must be journaled
    // needs a branch here, or it falls into the last one and passes without an entry.
    return std::visit(
        [&](const auto& c) -> BrokerStatus {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, host::ReplaceSource>) {
            return journal_.PrepareReplaceSource(core, c.source, c.expected);
          } else if constexpr (std::is_same_v<C, host::CommitSourceReplace>) {
            return journal_.PrepareCommitSourceReplace(core, c.transaction);
          } else if constexpr (std::is_same_v<C, host::SetEdge>) {
            return journal_.PrepareSetEdge(core, c.from, c.to, c.kind, c.expected);
          } else if constexpr (std::is_same_v<C, host::AdmitProposal>) {
            return journal_.PrepareAdmitProposal(core, c.proposal_id);
          } else {
            return {};
          }
        },
        command);
  }

  // The journal has the last word: a command that succeeded is still answered with kQuota when its
  // entry is refused for size. An empty optional, unlike an error result, means the journal asked
  // to stop.
  std::optional<BrokerResult<Value>> Finish(broker::BrokerCore& core, BrokerResult<Value> result) override {
    switch (journal_.Finish(core, result.ok())) {
      case journal::HostJournal::Outcome::kNothing:
      case journal::HostJournal::Outcome::kJournaled:
        return result;
      case journal::HostJournal::Outcome::kRefusedForSize:
        return BrokerResult<Value>(BrokerError::kQuota);
      case journal::HostJournal::Outcome::kStop:
        break;
    }
    return std::nullopt;
  }

 private:
  journal::HostJournal journal_;
};

}  // namespace

BrokerResult<OpenedStore> OpenBrokerStore(const BrokerStorageOptions& options, broker::BrokerCore core) {
  // The core is moved in here, so after a failure the caller has no core left to go on with.
  auto opened = journal::OpenJournalStore(options, std::move(core));
  if (!opened) return opened.error();
  return OpenedStore{std::move(opened->core), std::make_unique<OwnerJournal>(std::move(opened->store)),
                     opened->restored};
}

}  // namespace morix::runtime
