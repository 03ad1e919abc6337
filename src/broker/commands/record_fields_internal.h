// The field tables of the records broker commands carry beside the source
// records (broker/sources/record_fields.h): the configuration records of
// `init` and `grant` and source transactions. The
// reader engine (protocol/reader.h) reads either form of each from its
// table; reading checks shape and JSON types only.
//
//   Field<&host::Grant::spec, AsRecord<kAgentGrantSpecFields>>("spec")
#pragma once

#include "broker/sources/record_fields.h"
#include "broker/sources/records.h"
#include "broker_worker/base/config.h"
#include "common/fields.h"
#include "common/records.h"

namespace morix::broker {

using runtime::AgentGrantSpec;
using runtime::AgentLimits;
using runtime::AgentQueueLimits;
using runtime::BrokerLimits;
using runtime::BrokerStorageOptions;
using runtime::QueueLimits;
using runtime::TransportLimits;

// The quoted strings are the names in the JSON and the member pointers are the C++ side. Renaming
// a member must leave its string alone, or existing clients and configurations stop matching.
// Reading checks no ranges, so a zero timeout passes this table like any other number of the right
// type.
inline constexpr auto kTransportLimitsFields = Fields<TransportLimits>(
    Field<&TransportLimits::max_connections>("max_connections", Mark::kDefaulted),
    Field<&TransportLimits::max_connections_per_agent>("max_connections_per_agent", Mark::kDefaulted),
    Field<&TransportLimits::max_inbound_bytes>("max_inbound_bytes", Mark::kDefaulted),
    Field<&TransportLimits::max_outbound_bytes>("max_outbound_bytes", Mark::kDefaulted),
    Field<&TransportLimits::frame_timeout_ms>("frame_timeout_ms", Mark::kDefaulted),
    Field<&TransportLimits::write_timeout_ms>("write_timeout_ms", Mark::kDefaulted),
    Field<&TransportLimits::response_timeout_ms>("response_timeout_ms", Mark::kDefaulted));

// The key max_agents also appears in kBrokerLimitsFields. The two fill different structs, so which
// limit a value sets depends on the record it is written in.
inline constexpr auto kQueueLimitsFields = Fields<QueueLimits>(
    Field<&QueueLimits::max_agents>("max_agents", Mark::kDefaulted),
    Field<&QueueLimits::max_agent_jobs>("max_agent_jobs", Mark::kDefaulted),
    Field<&QueueLimits::max_agent_bytes>("max_agent_bytes", Mark::kDefaulted),
    Field<&QueueLimits::max_host_jobs>("max_host_jobs", Mark::kDefaulted),
    Field<&QueueLimits::max_host_bytes>("max_host_bytes", Mark::kDefaulted),
    Field<&QueueLimits::max_wait_ms>("max_wait_ms", Mark::kDefaulted));

// The keys max_tickets, max_proposals and max_retained_bytes recur in kAgentLimitsFields. There
// they fill a single grant's AgentLimits, here the BrokerLimits, and nothing in either table
// compares the two.
inline constexpr auto kBrokerLimitsFields = Fields<BrokerLimits>(
    Field<&BrokerLimits::max_agents>("max_agents", Mark::kDefaulted),
    Field<&BrokerLimits::max_sources>("max_sources", Mark::kDefaulted),
    Field<&BrokerLimits::max_tickets>("max_tickets", Mark::kDefaulted),
    Field<&BrokerLimits::max_proposals>("max_proposals", Mark::kDefaulted),
    Field<&BrokerLimits::max_retained_bytes>("max_retained_bytes", Mark::kDefaulted),
    Field<&BrokerLimits::max_provenance_bytes>("max_provenance_bytes", Mark::kDefaulted),
    Field<&BrokerLimits::max_relation_bytes>("max_relation_bytes", Mark::kDefaulted));

// Must stay above kAgentGrantSpecFields, which takes this table as a template argument and so
// needs it already defined.
inline constexpr auto kAgentLimitsFields = Fields<AgentLimits>(
    Field<&AgentLimits::max_tokens>("max_tokens", Mark::kDefaulted),
    Field<&AgentLimits::max_tickets>("max_tickets", Mark::kDefaulted),
    Field<&AgentLimits::max_proposals>("max_proposals", Mark::kDefaulted),
    Field<&AgentLimits::max_retained_bytes>("max_retained_bytes", Mark::kDefaulted),
    Field<&AgentLimits::max_proposal_bytes>("max_proposal_bytes", Mark::kDefaulted),
    Field<&AgentLimits::max_proposal_documents>("max_proposal_documents", Mark::kDefaulted),
    Field<&AgentLimits::ticket_lifetime_ms>("ticket_lifetime_ms", Mark::kDefaulted),
    Field<&AgentLimits::proposal_lifetime_ms>("proposal_lifetime_ms", Mark::kDefaulted));

// None of the three fields is marked defaulted, although each field inside limits is. The marks of
// a nested table apply to that record's own fields and do not carry over to the field that holds
// it.
inline constexpr auto kAgentGrantSpecFields = Fields<AgentGrantSpec>(
    Field<&AgentGrantSpec::view, AsRecord<kContextViewSpecFields>>("view"),
    Field<&AgentGrantSpec::limits, AsRecord<kAgentLimitsFields>>("limits"),
    Field<&AgentGrantSpec::lease_ms>("lease_ms"));

// These keys are shorter than the max_agent_jobs and max_agent_bytes of kQueueLimitsFields, and
// the two records cannot be swapped for each other.
inline constexpr auto kAgentQueueLimitsFields = Fields<AgentQueueLimits>(
    Field<&AgentQueueLimits::max_jobs>("max_jobs", Mark::kDefaulted),
    Field<&AgentQueueLimits::max_bytes>("max_bytes", Mark::kDefaulted));

// The directory is the one field without a default mark, as no general value could stand in for a
// location. The size limits are read as plain numbers here; CaptureCheckpoint and LoadCheckpoint
// refuse a checkpoint limit outside their range when they are called.
inline constexpr auto kStorageOptionsFields = Fields<BrokerStorageOptions>(
    Field<&BrokerStorageOptions::directory>("directory"),
    Field<&BrokerStorageOptions::create_directory>("create_directory", Mark::kDefaulted),
    Field<&BrokerStorageOptions::max_checkpoint_bytes>("max_checkpoint_bytes", Mark::kDefaulted),
    Field<&BrokerStorageOptions::max_database_bytes>("max_database_bytes", Mark::kDefaulted),
    Field<&BrokerStorageOptions::max_journal_records>("max_journal_records", Mark::kDefaulted));

// Uses the same two keys that HostBeginSourceReplace writes in its reply, so a host can send that
// object back unchanged to name its transaction. A change to either key has to be made in both
// places.
inline constexpr auto kSourceTransactionFields =
    Fields<SourceTransaction>(Field<&SourceTransaction::epoch>("epoch"), Field<&SourceTransaction::id>("id"));

}  // namespace morix::broker
