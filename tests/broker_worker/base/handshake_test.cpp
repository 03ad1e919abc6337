/*
 * Tests the mutual proof by which an agent and the broker show that they hold the same grant
 * secret without sending it. A hello names the epoch, grant and client nonce; the broker answers
 * with its own nonce and an HMAC over all four values, and the client returns an HMAC over the
 * same values under a different label. The early tests cover the keys, the MAC and the record
 * parsing alone, and the later ones run the exchange against a registered grant on a hand-driven
 * clock. The fixed epoch, secret and grant id are shared throughout and must agree with each
 * other.
 */
#include "broker_worker/base/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "common/digest.h"
#include "support/manual_env.h"

namespace morix::runtime {
namespace {

// One grant: its epoch, secret and grant id, as a host and an agent see them.
const std::string kEpoch = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSecret = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// This is the value ComputeGrantId gives for kEpoch and kSecret. Changing either one means
// recomputing it, along with the expected proofs written out further down.
const std::string kGrantId = "af1010c906c0c9ce41a53a83033be0f70def8264beca0f6a6c2929cc9f102d74";
const std::string kNonceA(64, 'a');
const std::string kNonceB(64, 'b');

std::string Hex(const ProofBytes& b) { return ToHex(b.data(), b.size()); }

HmacKey Key() { return *DecodeHexKey(kSecret); }

ClientHello Hello() { return ClientHello{std::string(kBrokerProtocol), kEpoch, kGrantId, kNonceA}; }

// The proof field holds filler, which does no harm because the MAC message covers only the epoch,
// the grant id and the two nonces.
ServerChallenge Challenge() {
  return ServerChallenge{std::string(kBrokerProtocol), kEpoch, kGrantId, kNonceA, kNonceB, std::string(64, 'c')};
}

TEST(GrantKeys, GrantIdIsTheTaggedDigestOfEpochAndSecret) {
  EXPECT_EQ(*ComputeGrantId(kEpoch, kSecret), kGrantId);
  std::string other = kSecret;
  // The secret ends in '0', so this changes one digit and leaves it well formed; the id must
  // differ because of the value, not the format.
  other[63] = '1';
  EXPECT_NE(*ComputeGrantId(kEpoch, other), kGrantId);
}

TEST(GrantKeys, OnlyLowercaseHex64IsAccepted) {
  std::string upper = kSecret;
  upper[0] = 'F';
  // The four bad forms are an uppercase digit, 63 characters, 65 characters and nothing at all.
  // Each is tried as the epoch and as the secret, since both go into the digest as text.
  for (const std::string& bad : {upper, kSecret.substr(1), kSecret + "0", std::string()}) {
    EXPECT_EQ(ComputeGrantId(kEpoch, bad).error(), BrokerError::kAccessDenied) << bad;
    EXPECT_EQ(ComputeGrantId(bad, kSecret).error(), BrokerError::kAccessDenied) << bad;
    EXPECT_EQ(DecodeHexKey(bad).error(), BrokerError::kAccessDenied) << bad;
  }
  EXPECT_EQ(DecodeHexKey(kSecret)->ToHex(), kSecret);
}

TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    auto mac = HmacSha256(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size(), c.message);
    ASSERT_TRUE(mac);
    EXPECT_EQ(Hex(*mac), c.mac);
  }
}

// The cached-algorithm MAC against the library's one-shot HMAC() over
// random keys (empty, short, one block, longer than a block) and messages.
TEST(Hmac, MatchesOneShotHmacOnRandomInputs) {
  // The fixed seed makes every run draw the same inputs, so a failure can be repeated.
  std::mt19937 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    // Key lengths run from 0 to 159, on both sides of SHA-256's 64-byte block, beyond which HMAC
    // hashes the key first.
    std::string key = bytes(rng() % 160);
    std::string message = bytes(rng() % 700);
    unsigned char want[32];
    unsigned int want_length = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), want, &want_length),
              nullptr);
    auto got = HmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), message);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(*got), ToHex(want, want_length)) << "key " << key.size() << " message " << message.size();
  }
  // An empty key may come as a null pointer with length 0, and must give the same MAC as an empty
  // key at a real address.
  EXPECT_EQ(Hex(*HmacSha256(nullptr, 0, "")), Hex(*HmacSha256(reinterpret_cast<const uint8_t*>(""), 0, "")));
}

TEST(Hmac, ProofMessageLayoutAndBothLabels) {
  ServerChallenge ch = Challenge();
  // The message is the 28-byte label, one zero byte, then four 64-character hex fields: 28 + 1 + 4
  // * 64 = 285 bytes. Fixed widths let the fields be joined without separators. An agent must
  // build exactly the same bytes for its proof to match.
  std::string m = ProofMessage(kServerProofLabel, ch);
  ASSERT_EQ(m.size(), kProofMessageBytes);
  EXPECT_EQ(m.substr(0, 28), kServerProofLabel);
  EXPECT_EQ(m[28], '\0');
  EXPECT_EQ(m.substr(29), kEpoch + kGrantId + kNonceA + kNonceB);
  // The same message under the two labels, as an agent computes them.
  EXPECT_EQ(Hex(*HmacProof(Key(), kServerProofLabel, ch)),
            "b7e6b478157f6bebbc06f5816e7bf77e7f34ce01872428f226c399b5293067e6");
  EXPECT_EQ(Hex(*HmacProof(Key(), kClientProofLabel, ch)),
            "dcbf4f9e7822e5238ad99a263106026095342dfa0176ebb7ea67a2085e306b39");
}

TEST(HandshakeRecords, ReadingRules) {
  const std::string e = kEpoch, g = kGrantId, n = kNonceA;
  std::string obj = R"({"protocol":"morix.context-broker.v1","epoch":")" + e + R"(","grant_id":")" + g +
                    R"(","nonce":")" + n + R"("})";
  // A record may be an object with exactly the known keys or an array with exactly that many
  // strings in order. Missing, extra and repeated fields, values that are not strings, trailing
  // text and a leading byte order mark are all refused, while JSON whitespace around the record is
  // allowed.
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {obj, true},
      {" \t\r\n" + obj + "\n ", true},
      {R"(["morix.context-broker.v1",")" + e + R"(",")" + g + R"(",")" + n + R"("])", true},
      // Keys in any order; escapes decoded before the rules apply.
      {R"({"nonce":")" + n + R"(","grant_id":")" + g + R"(","epoch":")" + e +
           R"(","protocol":"morix.context-broker\u002ev1"})",
       true},
      {R"(["morix.context-broker.v1",")" + e + R"(",")" + g + R"(",")" + n + R"(","x"])", false},
      {R"(["morix.context-broker.v1",")" + e + R"(",")" + g + R"("])", false},
      {obj.substr(0, obj.size() - 1) + R"(,"extra":"x"})", false},
      {obj.substr(0, obj.size() - 1) + R"(,"nonce":")" + n + R"("})", false},
      {obj + "x", false},
      {obj + obj, false},
      {R"({"protocol":"morix.context-broker.v1","epoch":")" + e + R"(","grant_id":")" + g + R"(","nonce":7})", false},
      {"", false},
      {"\"hello\"", false},
      {"\xEF\xBB\xBF" + obj, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadClientHello(c.payload).has_value(), c.ok) << c.payload;
  // Index 3 is the object with reordered keys and an escaped dot, so this shows the fields were
  // matched by key and the escape was decoded. Keep the index in step if cases are added above it.
  auto hello = ReadClientHello(cases[3].payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->protocol, kBrokerProtocol);
  EXPECT_EQ(hello->nonce, n);
  // Reading checks only the record's shape: "ab" is far too short to be a proof and "p" is not the
  // protocol, yet both are read. Judging the values is left to CheckClientProof.
  EXPECT_TRUE(ReadClientProof(R"({"proof":"ab","protocol":"p"})"));
  EXPECT_FALSE(ReadClientProof(R"({"proof":"ab"})"));
  EXPECT_FALSE(ReadClientProof(R"(["p","ab",null])"));
}

TEST(HandshakeRecords, HelloValidation) {
  EXPECT_TRUE(ValidateClientHello(Hello()));
  // Each change starts from a fresh valid hello, so a refusal can come only from the one field
  // altered.
  auto with = [](auto change) {
    ClientHello h = Hello();
    change(h);
    return ValidateClientHello(h);
  };
  EXPECT_FALSE(with([](ClientHello& h) { h.nonce[5] = 'A'; }));
  EXPECT_FALSE(with([](ClientHello& h) { h.protocol = "morix.context-broker.V1"; }));
  EXPECT_FALSE(with([](ClientHello& h) { h.protocol += " "; }));
  EXPECT_FALSE(with([](ClientHello& h) { h.epoch.pop_back(); }));
  EXPECT_FALSE(with([](ClientHello& h) { h.grant_id += "0"; }));
}

TEST(Handshake, ChallengeIs430BytesInDeclarationOrder) {
  ManualEnv env;
  auto ch = BuildServerProof(env, Key(), Hello());
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->server_nonce.size(), 64u);
  auto bytes = EncodeServerChallenge(*ch);
  ASSERT_TRUE(bytes);
  // Every value has a fixed length, so the size is fixed too: 23 for the protocol, 5 * 64 for the
  // hex values, 50 for the key names, 30 for quotes and colons, 5 commas and 2 braces make 430.
  EXPECT_EQ(bytes->size(), 430u);
  EXPECT_EQ(bytes->find("{\"protocol\":\"morix.context-broker.v1\",\"epoch\":\"" + kEpoch + "\",\"grant_id\":"), 0u);
  EXPECT_LT(bytes->find("\"client_nonce\""), bytes->find("\"server_nonce\""));
  EXPECT_LT(bytes->find("\"server_nonce\""), bytes->find("\"proof\""));
  // Fresh nonce, fresh proof, on every connection.
  auto again = BuildServerProof(env, Key(), Hello());
  EXPECT_NE(again->server_nonce, ch->server_nonce);
  EXPECT_NE(again->proof, ch->proof);
  EXPECT_EQ(ch->proof, Hex(*HmacProof(Key(), kServerProofLabel, *ch)));
  // Without randomness there is no server nonce, so the challenge fails as Unavailable instead of
  // going out with a weak one.
  env.fail_random = true;
  EXPECT_EQ(BuildServerProof(env, Key(), Hello()).error(), BrokerError::kUnavailable);
  // Random is still set to fail here, so getting AccessDenied shows that a malformed hello is
  // reported ahead of the missing nonce.
  ClientHello bad = Hello();
  bad.nonce = "x";
  EXPECT_EQ(BuildServerProof(env, Key(), bad).error(), BrokerError::kAccessDenied);
}

TEST(Handshake, ChallengeWithANonceDrawnBeforehand) {
  const std::string nonce(64, 'c');
  auto ch = BuildServerProof(Key(), Hello(), nonce);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->server_nonce, nonce);
  EXPECT_EQ(ch->proof, Hex(*HmacProof(Key(), kServerProofLabel, *ch)));
  EXPECT_EQ(EncodeServerChallenge(*ch)->size(), 430u);
  // The nonce comes from the broker's own side, so a malformed one is reported as Unavailable.
  // AccessDenied is kept for what the client sent, as the bad epoch below shows.
  for (const std::string& bad : {std::string(), std::string(63, 'c'), std::string(64, 'C'), std::string(64, 'g')}) {
    EXPECT_EQ(BuildServerProof(Key(), Hello(), bad).error(), BrokerError::kUnavailable) << bad;
  }
  ClientHello hello = Hello();
  hello.epoch = "x";
  EXPECT_EQ(BuildServerProof(Key(), hello, nonce).error(), BrokerError::kAccessDenied);
}

TEST(Handshake, ClientProofComparesEveryByte) {
  ServerChallenge ch = Challenge();
  std::string good = Hex(*HmacProof(Key(), kClientProofLabel, ch));
  auto check = [&](const std::string& proof) {
    return CheckClientProof(Key(), Hello(), ch, ClientProof{std::string(kBrokerProtocol), proof});
  };
  auto credential = check(good);
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->epoch, kEpoch);
  EXPECT_EQ(credential->secret, kSecret);
  // Swaps one digit for a different one that is still lowercase hex, so the proof stays well
  // formed and only its value is wrong. Positions 0 and 63 cover both ends of the comparison.
  auto flip = [&](size_t at) {
    std::string p = good;
    p[at] = p[at] == '0' ? '1' : '0';
    return p;
  };
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Besides the altered digits, the list holds the right proof in uppercase, the server's proof
  // over the same challenge, one cut short by a byte, and an empty one. The server's is refused
  // because the labels differ, so a broker's proof cannot be sent back as the client's.
  for (const std::string& bad :
       {flip(0), flip(63), upper, Hex(*HmacProof(Key(), kServerProofLabel, ch)), good.substr(2), std::string()}) {
    EXPECT_EQ(check(bad).error(), BrokerError::kAccessDenied) << bad;
  }
  EXPECT_EQ(CheckClientProof(Key(), Hello(), ch, ClientProof{"morix.context-broker.v2", good}).error(),
            BrokerError::kAccessDenied);
  // A challenge that does not repeat the hello is refused.
  ServerChallenge other = ch;
  // The proof below is computed over this altered challenge and is correct for it, so the refusal
  // comes from the client nonce not matching the hello.
  other.client_nonce = kNonceB;
  EXPECT_EQ(CheckClientProof(Key(), Hello(), other, ClientProof{std::string(kBrokerProtocol),
                                                              Hex(*HmacProof(Key(), kClientProofLabel, other))})
                .error(),
            BrokerError::kAccessDenied);
}

// The registry side: a grant registered in an admission state.
struct Registry {
  ManualEnv env;
  AdmissionState state{kEpoch, QueueLimits{}};
  Registry() {
    // The last argument is the lease in milliseconds, counted on the manual clock. The epoch and
    // secret are the ones behind kGrantId, which is how Hello() finds this grant.
    auto r = RegisterTransportGrant(state, env, "agent-a", SessionCredential(kEpoch, kSecret), 8, 4096, 1000);
    EXPECT_TRUE(r);
  }
  std::string ProofFor(const ServerChallenge& ch) { return Hex(*HmacProof(Key(), kClientProofLabel, ch)); }
};

TEST(Handshake, LiveGrantNeedsLeaseStrictlyAfterNow) {
  Registry reg;
  EXPECT_TRUE(FindLiveGrant(reg.state, reg.env, Hello()));
  // One nanosecond before the 1000 ms lease ends the grant is still live; at exactly 1000 ms it is
  // not.
  reg.env.now += std::chrono::milliseconds(1000) - std::chrono::nanoseconds(1);
  EXPECT_TRUE(FindLiveGrant(reg.state, reg.env, Hello()));
  reg.env.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(FindLiveGrant(reg.state, reg.env, Hello()).error(), BrokerError::kAccessDenied);
}

TEST(Handshake, HelloRefusals) {
  Registry reg;
  // Both altered hellos keep valid hex, so they pass the format check and are refused because the
  // epoch or the grant id matches nothing registered.
  ClientHello other_epoch = Hello();
  other_epoch.epoch[0] = '1';
  ClientHello unknown = Hello();
  unknown.grant_id[0] = '0';
  for (const ClientHello& h : {other_epoch, unknown}) {
    EXPECT_EQ(AnswerClientHello(reg.state, reg.env, h).error(), BrokerError::kAccessDenied);
    EXPECT_EQ(AnswerClientHello(reg.state, reg.env, h, std::string(64, 'c')).error(), BrokerError::kAccessDenied);
  }
  // The live grant with a nonce drawn beforehand: the full exchange passes.
  auto ch = AnswerClientHello(reg.state, reg.env, Hello(), std::string(64, 'c'));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->server_nonce, std::string(64, 'c'));
  ClientProof proof{std::string(kBrokerProtocol), reg.ProofFor(*ch)};
  EXPECT_TRUE(VerifyClientProof(reg.state, reg.env, Hello(), *ch, proof));
}

TEST(Handshake, FullExchangeAndGrantGoneBeforeProof) {
  Registry reg;
  auto ch = AnswerClientHello(reg.state, reg.env, Hello());
  ASSERT_TRUE(ch);
  ClientProof proof{std::string(kBrokerProtocol), reg.ProofFor(*ch)};
  auto cred = VerifyClientProof(reg.state, reg.env, Hello(), *ch, proof);
  ASSERT_TRUE(cred);
  EXPECT_EQ(*cred, SessionCredential(kEpoch, kSecret));
  // Revoked between hello and proof: the same proof no longer passes.
  auto jobs = RemoveAgentTransportGrants(reg.state, reg.env, "agent-a");
  // No work was queued under the grant, so removing it hands back no jobs.
  EXPECT_TRUE(jobs.empty());
  // Verification looks the grant up again instead of relying on the earlier hello, so a revoked
  // grant stops a proof that passed a moment ago.
  EXPECT_EQ(VerifyClientProof(reg.state, reg.env, Hello(), *ch, proof).error(), BrokerError::kAccessDenied);
}

TEST(Handshake, LeaseEndingBetweenHelloAndProofFails) {
  Registry reg;
  auto ch = AnswerClientHello(reg.state, reg.env, Hello());
  ASSERT_TRUE(ch);
  // The grant was live when the challenge was made and the proof is correct, so only the lease
  // check repeated at verification can refuse it.
  reg.env.Advance(std::chrono::milliseconds(1000));
  ClientProof proof{std::string(kBrokerProtocol), reg.ProofFor(*ch)};
  EXPECT_EQ(VerifyClientProof(reg.state, reg.env, Hello(), *ch, proof).error(), BrokerError::kAccessDenied);
}

}  // namespace
}  // namespace morix::runtime
