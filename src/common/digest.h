// SHA-256 and tagged digests: lowercase hex of SHA-256 over the tag's bytes,
// one zero byte and a payload.
//
//   Result<std::string> id = TaggedDigest("morix.document.v1", payload);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace morix {

using Sha256Bytes = std::array<uint8_t, 32>;

// Starts the crypto library without its configuration file, so that neither
// that file nor OPENSSL_CONF changes what the program does. Call once before
// any other crypto use; false when the library cannot start.
bool StartCrypto();

// Streaming SHA-256 through OpenSSL's EVP interface. Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // Ends the hash; `Integrity` if the library failed at any step.
  Result<Sha256Bytes> Final();

 private:
  void* ctx_;  // EVP_MD_CTX
  bool failed_ = false;
};

// Lowercase hexadecimal of `n` bytes.
std::string ToHex(const uint8_t* bytes, size_t n);
inline std::string ToHex(const Sha256Bytes& b) { return ToHex(b.data(), b.size()); }

// The tagged digest as 64 lowercase hex characters, or `Integrity`.
Result<std::string> TaggedDigest(std::string_view tag, std::string_view payload);

// Plain SHA-256 of `bytes` as hex (used where a digest carries no tag).
Result<std::string> Sha256Hex(std::string_view bytes);

}  // namespace morix
