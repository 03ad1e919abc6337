// Source revisions: the version text rule of the wire, a source's current
// revision for the host and for agents, and the written forms of a revision
// and of a revision map.
//
//   std::optional<uint64_t> v = ParseRevisionVersion("42");        // 42
//   BrokerResult<SourceRevision> r = HostSourceRevision(core, "src/a");
//   Value reply = SourceRevisionValue(*r);    // {"epoch":"..","version":"42"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/sources/core.h"
#include "broker_worker/base/credential.h"
#include "common/value.h"

namespace morix::broker {

// What a reader reports for a version text that breaks the rule.
inline constexpr std::string_view kInvalidSourceRevision = "invalid source revision";

// The value of a version text: 1 to 20 ASCII digits, no leading zero other
// than "0" itself, at most 2^64 - 1; nullopt for anything else.
std::optional<uint64_t> ParseRevisionVersion(std::string_view text);

// The current revision of a source named by the host: InvalidInput for a name
// outside the label-text rule.
BrokerResult<SourceRevision> HostSourceRevision(const BrokerCore& core, std::string_view source);

// The current revision of a source in the caller's scope: AccessDenied when
// the session does not authenticate or the source is not one of the grant
// view's allowed sources (byte for byte; no name rule applies).
BrokerResult<SourceRevision> AgentSourceRevision(const BrokerCore& core, const runtime::SessionCredential& credential,
                                                 std::string_view source);

// {"epoch":"..","version":"<digits>"} as a value tree.
Value SourceRevisionValue(const SourceRevision& revision);

// Appends the canonical JSON of the map.
void WriteRevisionMap(const RevisionMap& map, std::string& out);

}  // namespace morix::broker
