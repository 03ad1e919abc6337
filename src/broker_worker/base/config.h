// The broker's configuration records as `init` and `grant` carry them:
// plain values with their defaults. Readers check only their shape; the
// ranges are checked by the operation that uses them.
//
//   TransportLimits t;            // all defaults
//   t.frame_timeout_ms = 200;
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/records.h"

namespace morix::runtime {

struct TransportLimits {
  uint64_t max_connections = 64;
  uint64_t max_connections_per_agent = 4;
  uint64_t max_inbound_bytes = 33554432;
  uint64_t max_outbound_bytes = 33554432;
  uint64_t frame_timeout_ms = 5000;
  uint64_t write_timeout_ms = 5000;
  uint64_t response_timeout_ms = 60000;
  bool operator==(const TransportLimits&) const = default;
};

struct QueueLimits {
  uint64_t max_agents = 128;
  uint64_t max_agent_jobs = 1024;
  uint64_t max_agent_bytes = 33554432;
  uint64_t max_host_jobs = 8;
  uint64_t max_host_bytes = 33554432;
  uint64_t max_wait_ms = 30000;
  bool operator==(const QueueLimits&) const = default;
};

// The `retention` section of `init`.
struct BrokerLimits {
  uint64_t max_agents = 128;
  uint64_t max_sources = 4096;
  uint64_t max_tickets = 1024;
  uint64_t max_proposals = 1024;
  uint64_t max_retained_bytes = 134217728;
  uint64_t max_provenance_bytes = 33554432;
  uint64_t max_relation_bytes = 33554432;
  bool operator==(const BrokerLimits&) const = default;
};

struct AgentLimits {
  uint64_t max_tokens = 32768;
  uint64_t max_tickets = 16;
  uint64_t max_proposals = 8;
  uint64_t max_retained_bytes = 8388608;
  uint64_t max_proposal_bytes = 2097152;
  uint64_t max_proposal_documents = 4096;
  uint64_t ticket_lifetime_ms = 300000;
  uint64_t proposal_lifetime_ms = 300000;
  bool operator==(const AgentLimits&) const = default;
};

// What the host grants an agent; the agent is named by `view.id`.
struct AgentGrantSpec {
  ContextViewSpec view;
  AgentLimits limits;
  uint64_t lease_ms = 0;
  bool operator==(const AgentGrantSpec&) const = default;
};

struct AgentQueueLimits {
  uint64_t max_jobs = 8;
  uint64_t max_bytes = 4194304;
  bool operator==(const AgentQueueLimits&) const = default;
};

// The `storage` section of `init`.
struct BrokerStorageOptions {
  std::string directory;
  bool create_directory = false;
  uint64_t max_checkpoint_bytes = 67108864;
  uint64_t max_database_bytes = 268435456;
  uint64_t max_journal_records = 1024;
  bool operator==(const BrokerStorageOptions&) const = default;
};

// The `graph` section of `init` is the worker's `Limits` (seven optional
// counts); start-up fills the absent ones with the graph's defaults.
using GraphOptions = Limits;

}  // namespace morix::runtime
