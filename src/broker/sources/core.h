// The broker core: the one record that holds the broker's shared world (the
// epoch, the document graph, the views, the retention limits, the agent
// grants, the source registry, the edge owners, the tickets, the proposals
// and the open source-replace transactions), and the records its maps hold.
// The owner thread alone owns it; nothing in it takes a lock.
//
//   BrokerResult<BrokerCore> core = NewBrokerCore(SystemEnv(), "docs", GraphLimits{}, BrokerLimits{});
//   if (!core) return core.error();
//   SourceRevision now = CurrentSourceRevision(*core, "src/a");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/sources/records.h"
#include "broker_worker/base/config.h"
#include "broker_worker/base/env.h"
#include "broker_worker/base/error.h"
#include "common/records.h"
#include "graph/graph.h"
#include "views/registry.h"

namespace morix::broker {

using runtime::BrokerError;
using runtime::BrokerLimits;
using runtime::BrokerResult;
using runtime::BrokerStatus;
using runtime::Env;
using runtime::MonoTime;

// Every map of the core is ordered by the bytes of its keys (a proper
// prefix first); std::string's ordering compares as unsigned bytes.
template <class V>
using KeyedMap = std::map<std::string, V, std::less<>>;

// The core side of a grant. The agent key is `spec.view.id`.
struct AgentGrant {
  runtime::AgentGrantSpec spec;
  ContextViewHandle view;  // what define_view returned for the grant's view
  MonoTime lease_end{};    // valid while now is before it
};

// The owner of a document id at an end of a link made through set_edge.
// Kept while at least one such link ends there, also after the document
// has left the graph, so the id stays owned by its source.
struct EdgeOwner {
  std::string owner;
  uint64_t edge_count = 0;      // links ending here; a contradicts pair counts once
  uint64_t relation_bytes = 0;  // retained size of (id, owner), fixed at creation
  bool operator==(const EdgeOwner&) const = default;
};

// The registry's record of one written source; never removed.
struct SourceEntry {
  SourceProvenance provenance;
  std::optional<MonoTime> fresh_until;  // present exactly when valid_until_ms is
  uint64_t version = 0;                 // 1 at creation, +1 per accepted change
  uint64_t provenance_bytes = 0;        // retained size of the provenance
  bool operator==(const SourceEntry&) const = default;
};

// What a source replacement did; the counts are the graph's.
struct ReplaceReceipt {
  SourceRevision revision;  // current after the call
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t removed = 0;
  uint64_t unchanged = 0;
  bool operator==(const ReplaceReceipt&) const = default;
};

// An agent's latest answer on a ticket.
struct Submission {
  std::string submission_id;
  AnswerDraft draft;
  bool operator==(const Submission&) const = default;
};

// An execution binding and whether it has been handed off.
struct HandoffRecord {
  ExecutionBinding binding;
  bool taken = false;
  bool operator==(const HandoffRecord&) const = default;
};

// One context an agent compiled, kept in memory only.
struct Ticket {
  ContextView context;
  std::string owner;       // grant key of the compiling grant
  RevisionMap revisions;   // the grant's scope at compile time
  std::optional<Submission> submission;
  std::optional<HandoffRecord> binding;
  MonoTime deadline{};     // usable while now is strictly before it
  uint64_t retained_bytes = 0;
};

enum class ProposalStatusKind : uint8_t { kPending = 0, kAdmitted = 1, kRejected = 2 };

struct ProposalOutcome {
  ProposalStatusKind status = ProposalStatusKind::kPending;
  std::optional<ReplaceReceipt> receipt;  // present exactly when admitted
  bool operator==(const ProposalOutcome&) const = default;
};

// An agent's proposed content for a writable source.
struct Proposal {
  std::string owner;        // grant key of the proposing grant
  std::string request_key;  // unique per owner
  std::string source;
  SourceRevision expected;
  std::vector<Document> documents;  // emptied on admission or rejection
  ProposalOutcome outcome;
  MonoTime deadline{};
  uint64_t retained_bytes = 0;  // measured at creation, never recomputed
};

// An open source-replace transaction.
struct PendingReplace {
  std::string source;
  SourceRevision expected;
  SourceProvenance provenance;
  std::vector<Document> documents;  // in order of appending
  std::set<std::string, std::less<>> document_ids;
  uint64_t text_bytes = 0;
  uint64_t retained_bytes = 0;
  MonoTime deadline{};  // dead from this instant on
};

// The broker's state. Movable, not copyable. `env` is the clock and random
// source every operation on the core reads; it must outlive the core.
struct BrokerCore {
  std::string epoch;
  ContextGraph graph;
  ViewRegistry views;
  BrokerLimits limits;
  KeyedMap<AgentGrant> agent_grants;             // grant key -> grant
  KeyedMap<SourceEntry> sources;                 // source name -> entry
  KeyedMap<EdgeOwner> edge_owners;               // document id -> owner
  KeyedMap<Ticket> tickets;                      // ticket id -> ticket
  KeyedMap<Proposal> proposals;                  // proposal id -> proposal
  KeyedMap<PendingReplace> source_transactions;  // transaction id -> transaction
  // The sum of provenance_bytes over `sources`, so that a replacement need
  // not walk the registry. ReplaceSourceCas keeps it; whatever else fills
  // or changes entries (a restore) calls RecountProvenanceBytes after.
  uint64_t provenance_bytes = 0;

  Env& env() const { return *env_; }

  BrokerCore(Env& env, std::string epoch_token, ContextGraph empty_graph, const BrokerLimits& retention)
      : epoch(std::move(epoch_token)), graph(std::move(empty_graph)), limits(retention), env_(&env) {}
  BrokerCore(BrokerCore&&) noexcept = default;
  BrokerCore& operator=(BrokerCore&&) noexcept = default;
  BrokerCore(const BrokerCore&) = delete;
  BrokerCore& operator=(const BrokerCore&) = delete;

 private:
  Env* env_;
};

// A new, empty core under a fresh random epoch. Every check runs before the
// epoch is drawn, so nothing is drawn for a refused configuration:
// InvalidInput for a retention limit out of range (in field order), then
// for a domain that is empty or over 256 bytes or a graph limit of 0;
// Unavailable when the random source fails.
BrokerResult<BrokerCore> NewBrokerCore(Env& env, std::string domain, const GraphLimits& graph_limits,
                                       const BrokerLimits& limits);

// Sets core.provenance_bytes to the sum over the registry.
void RecountProvenanceBytes(BrokerCore& core);

// The source's revision now: the core's epoch and the entry's version, or
// version 0 for a name without an entry. Never fails, creates nothing.
SourceRevision CurrentSourceRevision(const BrokerCore& core, std::string_view source);

}  // namespace morix::broker
