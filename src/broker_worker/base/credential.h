// The credential a completed agent handshake yields and every job of that
// connection carries: the broker epoch it was made under and the grant's
// secret. The core keys its grants by the SHA-256 of the secret's text.
//
//   SessionCredential cred{epoch, secret};
//   auto session = broker::AuthenticateAgentSession(core, cred);
#pragma once

#include <string>

namespace morix::runtime {

struct SessionCredential {
  std::string epoch;   // the hello's epoch
  std::string secret;  // 64 lowercase hex digits of the grant's 32-byte key
  bool operator==(const SessionCredential&) const = default;
};

}  // namespace morix::runtime
