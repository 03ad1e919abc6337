// Grant ids, HMAC keys and session credentials: what a grant's epoch and
// secret derive to, and the credential an authenticated connection carries
// with every job.
//
//   BrokerResult<std::string> id = ComputeGrantId(credential.epoch, credential.secret);
//   BrokerResult<HmacKey> key = DecodeHexKey(credential.secret);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_worker/base/credential.h"
#include "broker_worker/base/error.h"
#include "common/rules.h"

namespace morix::runtime {

inline constexpr std::string_view kBrokerProtocol = "morix.context-broker.v1";

// The 32-byte key of a grant's HMAC proofs, wiped when dropped.
class HmacKey {
 public:
  HmacKey() = default;
  explicit HmacKey(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}
  HmacKey(const HmacKey&) = default;
  HmacKey& operator=(const HmacKey&) = default;
  ~HmacKey();

  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return 32; }
  // The key as 64 lowercase hex digits (the grant secret).
  std::string ToHex() const;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Lowercase hex SHA-256 over "morix.broker-grant-id.v1", a zero byte, the
// epoch's and the secret's 64 characters; AccessDenied unless both are hex64.
BrokerResult<std::string> ComputeGrantId(std::string_view epoch, std::string_view secret);

// The 32 bytes a hex64 text spells; AccessDenied for any other text.
BrokerResult<HmacKey> DecodeHexKey(std::string_view text);

}  // namespace morix::runtime
