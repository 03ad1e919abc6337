/*
 * Derives a grant's id and its HMAC key from the hex text of its epoch and secret, and wipes the
 * temporary copies made on the way. Text of the wrong form is refused before any of it is used.
 */
#include "broker_worker/base/grant_keys.h"

#include <openssl/crypto.h>

#include <string>

#include "common/digest.h"

namespace morix::runtime {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void WipeText(std::string& s) {
  // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

HmacKey::~HmacKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string HmacKey::ToHex() const { return morix::ToHex(bytes_.data(), bytes_.size()); }

BrokerResult<std::string> ComputeGrantId(std::string_view epoch, std::string_view secret) {
  if (!IsHex64(epoch) || !IsHex64(secret)) return BrokerError::kAccessDenied;
  std::string payload;
  // Room for both 64-character parts, so that no append reallocates and leaves a copy of the
  // secret in freed memory.
  payload.reserve(128);
  payload.append(epoch).append(secret);
  Result<std::string> id = TaggedDigest("morix.broker-grant-id.v1", payload);
  WipeText(payload);
  if (!id) return id.error();
  return std::move(id).value();
}

BrokerResult<HmacKey> DecodeHexKey(std::string_view text) {
  if (!IsHex64(text)) return BrokerError::kAccessDenied;
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < 32; ++i) {
    // The form check above rules out HexValue's -1; "2f" gives 2 * 16 + 15 = 47.
    bytes[i] = static_cast<uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
  }
  HmacKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace morix::runtime
