#include "broker_worker/base/handshake.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "broker_worker/base/budget.h"
#include "common/digest.h"
#include "common/json_writer.h"
#include "protocol/reader.h"

namespace morix::runtime {
namespace {

constexpr auto kHelloFields = Fields<ClientHello>(
    Field<&ClientHello::protocol>("protocol"), Field<&ClientHello::epoch>("epoch"),
    Field<&ClientHello::grant_id>("grant_id"), Field<&ClientHello::nonce>("nonce"));
constexpr auto kProofFields =
    Fields<ClientProof>(Field<&ClientProof::protocol>("protocol"), Field<&ClientProof::proof>("proof"));

template <const auto& Table>
auto ReadHandshakeRecord(std::string_view payload) -> std::optional<typename protocol::EnvelopeReader<Table>::Record> {
  if (payload.empty() || payload.size() > kMaxHandshakeFrameBytes) return std::nullopt;
  protocol::PaddedBuffer buf;
  buf.assign(payload);
  protocol::EnvelopeReader<Table> reader;
  return reader.Read(buf);
}

// Fetched once: the one-shot HMAC() looks the algorithm up again on every
// call, under the provider store's lock that every client thread shares.
EVP_MAC* HmacMethod() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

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
  message.reserve(kProofMessageBytes);
  message.append(label).push_back('\0');
  message.append(challenge.epoch).append(challenge.grant_id).append(challenge.client_nonce).append(
      challenge.server_nonce);
  return message;
}

std::optional<ProofBytes> HmacSha256(const uint8_t* key, size_t key_size, std::string_view message) {
  EVP_MAC* mac = HmacMethod();
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return std::nullopt;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key would mean "keep the previous key"; an empty one is a key.
  static const uint8_t kNoKey = 0;
  ProofBytes out{};
  size_t length = 0;
  bool ok = EVP_MAC_init(ctx, key != nullptr ? key : &kNoKey, key_size, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  EVP_MAC_CTX_free(ctx);  // wipes the keyed state
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ProofBytes> HmacProof(const HmacKey& key, std::string_view label, const ServerChallenge& challenge) {
  return HmacSha256(key.data(), key.size(), ProofMessage(label, challenge));
}

BrokerResult<ServerChallenge> BuildServerProof(Env& env, const HmacKey& key, const ClientHello& hello) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  BrokerResult<std::string> nonce = env.RandomHexToken();
  if (!nonce) return BrokerError::kUnavailable;
  return BuildServerProof(key, hello, std::move(nonce).value());
}

BrokerResult<ServerChallenge> BuildServerProof(const HmacKey& key, const ClientHello& hello, std::string server_nonce) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  if (!IsHex64(server_nonce)) return BrokerError::kUnavailable;
  ServerChallenge challenge;
  challenge.protocol = std::string(kBrokerProtocol);
  challenge.epoch = hello.epoch;
  challenge.grant_id = hello.grant_id;
  challenge.client_nonce = hello.nonce;
  challenge.server_nonce = std::move(server_nonce);
  std::optional<ProofBytes> proof = HmacProof(key, kServerProofLabel, challenge);
  if (!proof) return BrokerError::kUnavailable;
  challenge.proof = ToHex(proof->data(), proof->size());
  return challenge;
}

BrokerResult<SessionCredential> CheckClientProof(const HmacKey& key, const ClientHello& hello,
                                                 const ServerChallenge& challenge, const ClientProof& proof) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  if (challenge.protocol != kBrokerProtocol) return BrokerError::kAccessDenied;
  if (challenge.epoch != hello.epoch || challenge.grant_id != hello.grant_id ||
      challenge.client_nonce != hello.nonce) {
    return BrokerError::kAccessDenied;
  }
  if (!IsHex64(challenge.server_nonce) || !IsHex64(challenge.proof)) return BrokerError::kAccessDenied;
  if (proof.protocol != kBrokerProtocol) return BrokerError::kAccessDenied;
  std::optional<ProofBytes> expected = HmacProof(key, kClientProofLabel, challenge);
  if (!expected) return BrokerError::kAccessDenied;
  BrokerResult<HmacKey> given = DecodeHexKey(proof.proof);
  if (!given) return BrokerError::kAccessDenied;
  bool same = CRYPTO_memcmp(given->data(), expected->data(), expected->size()) == 0;
  OPENSSL_cleanse(expected->data(), expected->size());
  if (!same) return BrokerError::kAccessDenied;
  return SessionCredential(hello.epoch, key.ToHex());
}

BrokerResult<const TransportGrant*> FindLiveGrant(const AdmissionState& state, Env& env, const ClientHello& hello) {
  if (!ValidateClientHello(hello)) return BrokerError::kAccessDenied;
  if (!SameText(hello.epoch, state.epoch)) return BrokerError::kAccessDenied;
  auto it = state.grants.find(hello.grant_id);
  if (it == state.grants.end()) return BrokerError::kAccessDenied;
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

BrokerResult<SessionCredential> VerifyClientProof(const AdmissionState& state, Env& env, const ClientHello& hello,
                                                  const ServerChallenge& challenge, const ClientProof& proof) {
  BrokerResult<const TransportGrant*> grant = FindLiveGrant(state, env, hello);
  if (!grant) return grant.error();
  BrokerResult<SessionCredential> credential = CheckClientProof((*grant)->key, hello, challenge, proof);
  if (!credential) return credential.error();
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
  if (json.empty() || !buf.Write(json)) return std::nullopt;
  return buf.Take();
}

}  // namespace morix::runtime
