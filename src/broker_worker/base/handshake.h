// The grant handshake: the agent's ClientHello, the broker's ServerChallenge
// with its proof, the agent's ClientProof, and the checks that turn them
// into a SessionCredential. Both proofs are HMAC-SHA-256 under the grant's
// key over one 285-byte message; only their labels differ, so a server proof
// can never be replayed as a client proof.
//
//   std::optional<ClientHello> hello = ReadClientHello(payload);
//   BrokerResult<ServerChallenge> challenge = AnswerClientHello(state, env, *hello);   // admission lock held
//   BrokerResult<SessionCredential> cred = VerifyClientProof(state, env, *hello, *challenge, proof);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker_worker/base/admission.h"
#include "broker_worker/base/env.h"
#include "broker_worker/base/error.h"
#include "broker_worker/base/grant_keys.h"

namespace morix::runtime {

inline constexpr std::string_view kServerProofLabel = "morix.broker-server-proof.v1";
inline constexpr std::string_view kClientProofLabel = "morix.broker-client-proof.v1";
inline constexpr size_t kProofMessageBytes = 285;
inline constexpr size_t kMaxHandshakeFrameBytes = 1024;

struct ClientHello {
  std::string protocol;
  std::string epoch;
  std::string grant_id;
  std::string nonce;
};

struct ServerChallenge {
  std::string protocol;
  std::string epoch;
  std::string grant_id;
  std::string client_nonce;
  std::string server_nonce;
  std::string proof;
};

struct ClientProof {
  std::string protocol;
  std::string proof;
};

using ProofBytes = std::array<uint8_t, 32>;

// One JSON value with optional JSON white space around it: an object with
// exactly the record's keys, or an array of exactly its fields in order;
// every field a string. Nothing on any other payload.
std::optional<ClientHello> ReadClientHello(std::string_view payload);
std::optional<ClientProof> ReadClientProof(std::string_view payload);

// The protocol is byte for byte the broker's and the three other fields are
// hex64.
bool ValidateClientHello(const ClientHello& hello);

// HMAC-SHA-256 (RFC 2104) of `message` under a key of any length; nothing
// if the library fails.
std::optional<ProofBytes> HmacSha256(const uint8_t* key, size_t key_size, std::string_view message);

// The proof message: label, a zero byte, then the challenge's epoch,
// grant_id, client_nonce and server_nonce.
std::string ProofMessage(std::string_view label, const ServerChallenge& challenge);
// HMAC-SHA-256 of the proof message under `key`.
std::optional<ProofBytes> HmacProof(const HmacKey& key, std::string_view label, const ServerChallenge& challenge);

// The challenge for a valid hello: its fields copied, a fresh server nonce
// and the server proof. AccessDenied for an invalid hello, Unavailable when
// no nonce can be drawn or
// no MAC computed.
BrokerResult<ServerChallenge> BuildServerProof(Env& env, const HmacKey& key, const ClientHello& hello);
// The same with a server nonce drawn beforehand (Unavailable unless it is 64
// lowercase hex digits), so no system call runs under the admission lock.
BrokerResult<ServerChallenge> BuildServerProof(const HmacKey& key, const ClientHello& hello, std::string server_nonce);

// Checks a client proof against the challenge that was sent, comparing all
// 32 bytes whatever the first difference. AccessDenied for any failure.
BrokerResult<SessionCredential> CheckClientProof(const HmacKey& key, const ClientHello& hello,
                                                 const ServerChallenge& challenge, const ClientProof& proof);

// The live transport grant a hello names (valid hello, the broker's epoch,
// registered, lease end strictly after now), or AccessDenied.
BrokerResult<const TransportGrant*> FindLiveGrant(const AdmissionState& state, Env& env, const ClientHello& hello);

// FindLiveGrant, then BuildServerProof with that grant's key.
BrokerResult<ServerChallenge> AnswerClientHello(const AdmissionState& state, Env& env, const ClientHello& hello);
// The same with the server nonce drawn by the caller before it took the lock.
BrokerResult<ServerChallenge> AnswerClientHello(const AdmissionState& state, Env& env, const ClientHello& hello,
                                                std::string server_nonce);

// Looks the grant up again (a grant revoked, replaced or expired since the
// hello fails here), checks the proof and that the credential's grant id is
// the hello's. AccessDenied for any failure.
BrokerResult<SessionCredential> VerifyClientProof(const AdmissionState& state, Env& env, const ClientHello& hello,
                                                  const ServerChallenge& challenge, const ClientProof& proof);

// The challenge as compact JSON, keys in declaration order, within the
// 1024-byte frame limit (it is always 430 bytes); nothing past the limit.
std::optional<std::string> EncodeServerChallenge(const ServerChallenge& challenge);

}  // namespace morix::runtime
