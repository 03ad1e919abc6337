// The credential a completed agent handshake yields and every job of that
// connection carries: the broker epoch it was made under and the grant's
// secret. The core keys its grants by the SHA-256 of the secret's text.
// Every copy of the secret is wiped when it is dropped.
//
//   SessionCredential cred{epoch, secret};
//   auto session = broker::AuthenticateAgentSession(core, cred);
#pragma once

#include <string>
#include <utility>

namespace morix::runtime {

// Wipes the bytes of `s` in place (secrets held as text).
void WipeText(std::string& s);

struct SessionCredential {
  std::string epoch;   // the hello's epoch
  std::string secret;  // 64 lowercase hex digits of the grant's 32-byte key

  SessionCredential() = default;
  SessionCredential(std::string e, std::string s) : epoch(std::move(e)), secret(std::move(s)) {}
  SessionCredential(const SessionCredential&) = default;
  SessionCredential(SessionCredential&&) noexcept = default;
  SessionCredential& operator=(const SessionCredential& o) {
    if (this != &o) {
      WipeText(secret);
      epoch = o.epoch;
      secret = o.secret;
    }
    return *this;
  }
  SessionCredential& operator=(SessionCredential&& o) noexcept {
    if (this != &o) {
      WipeText(secret);
      epoch = std::move(o.epoch);
      secret = std::move(o.secret);
    }
    return *this;
  }
  ~SessionCredential() { WipeText(secret); }
  bool operator==(const SessionCredential&) const = default;
};

}  // namespace morix::runtime
