/*
 * Parses version texts, looks up current revisions and writes them out. The host's path checks the
 * form of the name, while the agent's path checks the session and its scope; both then read the
 * same registry state.
 */
#include "broker/sources/revisions.h"

#include <algorithm>

#include "broker/sources/grants.h"
#include "broker/sources/record_json.h"
#include "common/json_writer.h"

namespace morix::broker {

std::optional<uint64_t> ParseRevisionVersion(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 passes,
    // while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

BrokerResult<SourceRevision> HostSourceRevision(const BrokerCore& core, std::string_view source) {
  MORIX_TRY(CheckLabelText(source));
  return CurrentSourceRevision(core, source);
}

BrokerResult<SourceRevision> AgentSourceRevision(const BrokerCore& core, const runtime::SessionCredential& credential,
                                                 std::string_view source) {
  auto session = AuthenticateAgentSession(core, credential);
  if (!session) return session.error();
  const TextSet& scope = session->grant->spec.view.allowed_sources;
  // Tested before the lookup, so a source outside the scope gets the same answer whether or not it
  // exists.
  if (std::find(scope.begin(), scope.end(), source) == scope.end()) return BrokerError::kAccessDenied;
  return CurrentSourceRevision(core, source);
}

Value SourceRevisionValue(const SourceRevision& revision) {
  std::string digits;
  AppendU64(digits, revision.version);
  Value v = Value::Object();
  v.Set("epoch", Value::String(revision.epoch));
  v.Set("version", Value::String(std::move(digits)));
  return v;
}

void WriteRevisionMap(const RevisionMap& map, std::string& out) {
  JsonWriter w(out);
  WriteRevisionMapJson(w, map);
}

}  // namespace morix::broker
