/*
 * Runs the broker's side of a mutual proof that both ends hold a grant's key. A hello is parsed
 * and matched to a live grant, the answer carries a server nonce and a MAC over the exchanged
 * fields, and the client's MAC over the same fields is then checked to yield the session
 * credential. No state is kept here between the steps: the caller holds on to the hello and the
 * challenge and passes both back for the last one. Admission state is only read, and the grant is
 * looked up afresh at each step.
 */
#include "broker_worker/base/handshake.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "broker_worker/base/budget.h"
#include "common/digest.h"
#include "common/json_writer.h"
#include "protocol/reader.h"

namespace morix::runtime {
namespace {

// The order matters as well as the names, because a record may also arrive as an array of its
// fields in this order.
constexpr auto kHelloFields = Fields<ClientHello>(
    Field<&ClientHello::protocol>("protocol"), Field<&ClientHello::epoch>("epoch"),
    Field<&ClientHello::grant_id>("grant_id"), Field<&ClientHello::nonce>("nonce"));
constexpr auto kProofFields =
    Fields<ClientProof>(Field<&ClientProof::protocol>("protocol"), Field<&ClientProof::proof>("proof"));

template <const auto& Table>
auto ReadHandshakeRecord(std::string_view payload) -> std::optional<typename protocol::EnvelopeReader<Table>::Record> {
  // The size is tested before the payload is copied and parsed, so an oversized frame costs
  // neither; exactly 1024 bytes is still accepted.
  if (payload.empty() || payload.size() > kMaxHandshakeFrameBytes) return std::nullopt;
  protocol::PaddedBuffer buf;
  buf.assign(payload);
  protocol::EnvelopeReader<Table> reader;
  return reader.Read(buf);
}

// The time CRYPTO_memcmp takes does not depend on where the texts differ. It needs equal lengths,
// so these are compared first.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<ClientHello> ReadClientHello(std::string_view payload) {
  return ReadHandshakeRecord<kHelloFields>(payload);
}

std::optional<ClientProof> ReadClientProof(std::string_view payload) {
  return ReadHandshakeRecord<kProofFields>(payload);
}

bool ValidateClientHello(const ClientHello& hello) {
  return hello.protocol == kBrokerProtocol && IsHex64(hello.epoch) && IsHex64(hello.grant_id) &&
         IsHex64(hello.nonce);
}

std::string ProofMessage(std::string_view label, const ServerChallenge& challenge) {
  std::string message;
  // A 28-character label, the zero byte and four 64-character fields make 28 + 1 + 256 = 285. The
  // fields have no separators, so it is their fixed length, checked by the callers that build or
  // check proofs, that keeps the boundaries unambiguous.
  message.reserve(kProofMessageBytes);
  message.append(label).push_back('\0');
  message.append(challenge.epoch).append(challenge.grant_id).append(challenge.client_nonce).append(
      challenge.server_nonce);
  return message;
}

std::optional<ProofBytes> HmacSha256(const uint8_t* key, size_t key_size, std::string_view message) {
  // Built on the digest, whose algorithm is fetched once, not on the
  // library's MAC objects: a client thread runs on a core that has mostly
  // been idle, and there the MAC's set-up (a context, a parameter list, the
  // digest looked up by name on every init) cost about 0.1 ms of CPU per
  // proof against about 0.045 ms for the two digests.
  constexpr size_t kBlock = 64;
  // The zero fill is part of the algorithm: a shorter key is extended with zeros to a full block.
  // With a 32-byte grant key, bytes 32 to 63 stay zero and become 0x36 in the inner pad and 0x5c
  // in the outer one.
  std::array<uint8_t, kBlock> pad{};
  bool ok = true;
  // A key longer than one block is replaced by its digest; one of exactly 64 bytes is used as it
  // is.
  if (key_size > kBlock) {
    Sha256 hashed;
    hashed.Update(std::string_view(reinterpret_cast<const char*>(key), key_size));
    Result<Sha256Bytes> k = hashed.Final();
    ok = static_cast<bool>(k);
    if (ok) std::copy(k->begin(), k->end(), pad.begin());
    if (ok) OPENSSL_cleanse(k->data(), k->size());
  } else if (key_size != 0) {
    std::copy(key, key + key_size, pad.begin());
  }
  auto padded = [&](uint8_t with) {
    std::array<uint8_t, kBlock> out;
    for (size_t i = 0; i < kBlock; ++i) out[i] = static_cast<uint8_t>(pad[i] ^ with);
    return out;
  };
  std::optional<ProofBytes> out;
  if (ok) {
    std::array<uint8_t, kBlock> inner_pad = padded(0x36);
    // The inner digest covers the inner pad and then the message; the outer one covers the outer
    // pad and then the 32 inner bytes. Swapping either order gives a different MAC that the peer
    // would not match.
    Sha256 inner;
    inner.Update(std::string_view(reinterpret_cast<const char*>(inner_pad.data()), kBlock));
    inner.Update(message);
    Result<Sha256Bytes> inner_digest = inner.Final();
    OPENSSL_cleanse(inner_pad.data(), kBlock);
    if (inner_digest) {
      std::array<uint8_t, kBlock> outer_pad = padded(0x5c);
      Sha256 outer;
      outer.Update(std::string_view(reinterpret_cast<const char*>(outer_pad.data()), kBlock));
      outer.Update(std::string_view(reinterpret_cast<const char*>(inner_digest->data()), inner_digest->size()));
      Result<Sha256Bytes> mac = outer.Final();
      OPENSSL_cleanse(outer_pad.data(), kBlock);
      OPENSSL_cleanse(inner_digest->data(), inner_digest->size());
      if (mac) out = ProofBytes(*mac);
    }
  }
  // Reached on failure as well, so the padded key never outlives the call.
  OPENSSL_cleanse(pad.data(), kBlock);
  return out;
}

std::optional<ProofBytes> HmacProof(const HmacKey& key, std::string_view label, const ServerChallenge& challenge) {
  return HmacSha256(key.data(), key.size(), ProofMessage(label, challenge));
}

BrokerResult<ServerChallenge> BuildServerProof(Env& env, const HmacKey& key, const ClientHello& hello) {
  // Checked here as well as in the overload below, so an invalid hello is refused before a random
  // token is drawn for it.
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  BrokerResult<std::string> nonce = env.RandomHexToken();
  if (!nonce) return BrokerError::kUnavailable;
  return BuildServerProof(key, hello, std::move(nonce).value());
}

BrokerResult<ServerChallenge> BuildServerProof(const HmacKey& key, const ClientHello& hello, std::string server_nonce) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  // The nonce comes from the broker's side, so a bad one is reported as Unavailable and not as the
  // agent's AccessDenied.
  if (!IsHex64(server_nonce)) return BrokerError::kUnavailable;
  ServerChallenge challenge;
  challenge.protocol = std::string(kBrokerProtocol);
  challenge.epoch = hello.epoch;
  challenge.grant_id = hello.grant_id;
  challenge.client_nonce = hello.nonce;
  challenge.server_nonce = std::move(server_nonce);
  // The four message fields must be filled in by now, because ProofMessage reads them from the
  // challenge. The proof field is not part of the message.
  std::optional<ProofBytes> proof = HmacProof(key, kServerProofLabel, challenge);
  if (!proof) return BrokerError::kUnavailable;
  challenge.proof = ToHex(proof->data(), proof->size());
  return challenge;
}

BrokerResult<SessionCredential> CheckClientProof(const HmacKey& key, const ClientHello& hello,
                                                 const ServerChallenge& challenge, const ClientProof& proof) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  if (challenge.protocol != kBrokerProtocol) return BrokerError::kAccessDenied;
  // Ties the challenge to this hello, so a challenge made for another connection's nonce or grant
  // cannot be paired with it.
  if (challenge.epoch != hello.epoch || challenge.grant_id != hello.grant_id ||
      challenge.client_nonce != hello.nonce) {
    return BrokerError::kAccessDenied;
  }
  if (!IsHex64(challenge.server_nonce) || !IsHex64(challenge.proof)) return BrokerError::kAccessDenied;
  if (proof.protocol != kBrokerProtocol) return BrokerError::kAccessDenied;
  // Recomputed under the client label, so sending the server's own proof back does not match.
  std::optional<ProofBytes> expected = HmacProof(key, kClientProofLabel, challenge);
  if (!expected) return BrokerError::kAccessDenied;
  // HmacKey serves here as a 32-byte holder for the decoded proof; it is decoded so that raw bytes
  // are compared with raw bytes.
  BrokerResult<HmacKey> given = DecodeHexKey(proof.proof);
  if (!given) return BrokerError::kAccessDenied;
  bool same = CRYPTO_memcmp(given->data(), expected->data(), expected->size()) == 0;
  OPENSSL_cleanse(expected->data(), expected->size());
  if (!same) return BrokerError::kAccessDenied;
  // The key in hex is the grant's secret text again, the form ComputeGrantId takes. The secret
  // itself is not in the hello or the proof message.
  return SessionCredential(hello.epoch, key.ToHex());
}

// The pointer returned refers to the entry inside state.grants, so the caller must keep the
// admission lock until it has finished with the grant.
BrokerResult<const TransportGrant*> FindLiveGrant(const AdmissionState& state, Env& env, const ClientHello& hello) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  if (!SameText(hello.epoch, state.epoch)) return BrokerError::kAccessDenied;
  auto it = state.grants.find(hello.grant_id);
  if (it == state.grants.end()) return BrokerError::kAccessDenied;
  // The lease end itself is already too late: with a lease ending at 500, a reading of 499 passes
  // and 500 is refused.
  if (!(it->second.lease_end > env.Now())) return BrokerError::kAccessDenied;
  return &it->second;
}

BrokerResult<ServerChallenge> AnswerClientHello(const AdmissionState& state, Env& env, const ClientHello& hello) {
  BrokerResult<const TransportGrant*> grant = FindLiveGrant(state, env, hello);
  if (!grant) return grant.error();
  return BuildServerProof(env, (*grant)->key, hello);
}

BrokerResult<ServerChallenge> AnswerClientHello(const AdmissionState& state, Env& env, const ClientHello& hello,
                                                std::string server_nonce) {
  BrokerResult<const TransportGrant*> grant = FindLiveGrant(state, env, hello);
  if (!grant) return grant.error();
  return BuildServerProof((*grant)->key, hello, std::move(server_nonce));
}

// The challenge must be the one AnswerClientHello returned for this hello, since its server nonce
// enters the expected proof.
BrokerResult<SessionCredential> VerifyClientProof(const AdmissionState& state, Env& env, const ClientHello& hello,
                                                  const ServerChallenge& challenge, const ClientProof& proof) {
  BrokerResult<const TransportGrant*> grant = FindLiveGrant(state, env, hello);
  if (!grant) return grant.error();
  BrokerResult<SessionCredential> credential = CheckClientProof((*grant)->key, hello, challenge, proof);
  if (!credential) return credential.error();
  // Recomputes the id from the epoch and the key just proved, so a grant filed under an id that
  // its key does not derive to yields no credential.
  BrokerResult<std::string> id = ComputeGrantId(credential->epoch, credential->secret);
  if (!id) return id.error();
  if (*id != hello.grant_id) return BrokerError::kAccessDenied;
  return credential;
}

std::optional<std::string> EncodeServerChallenge(const ServerChallenge& challenge) {
  std::string json;
  JsonWriter w(json);
  w.BeginObject()
      .Key("protocol").String(challenge.protocol)
      .Key("epoch").String(challenge.epoch)
      .Key("grant_id").String(challenge.grant_id)
      .Key("client_nonce").String(challenge.client_nonce)
      .Key("server_nonce").String(challenge.server_nonce)
      .Key("proof").String(challenge.proof)
      .EndObject();
  FrameBuffer buf(kMaxHandshakeFrameBytes);
  // Empty text counts as a failure too, so an empty frame is not returned as a challenge.
  if (json.empty() || !buf.Write(json)) return std::nullopt;
  return buf.Take();
}

}  // namespace morix::runtime
