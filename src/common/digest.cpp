/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piece by piece with Sha256 or in one
 * call that returns lower-case hex. A failure at any step is remembered in failed_ and surfaces in
 * Final, so Update needs no result of its own.
 */
#include "common/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace morix {

bool StartCrypto() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

namespace {

// Fetched once: with EVP_sha256() every init looks the algorithm up again,
// which costs more than hashing a small document.
const EVP_MD* Sha256Method() {
  // The static is initialised once even when threads race for it, and is kept until the process
  // ends. If the fetch fails, the built-in method stands in.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  failed_ = ctx == nullptr || EVP_DigestInit_ex(ctx, Sha256Method(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) failed_ = true;
}

Result<Sha256Bytes> Sha256::Final() {
  Sha256Bytes out{};
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 ||
      len != out.size()) {
    failed_ = true;
    return WorkerError::kIntegrity;
  }
  // A second Final therefore returns kIntegrity.
  failed_ = true;  // a finished context takes no more input
  return out;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first: 0xA7 becomes "a7".
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

Result<std::string> TaggedDigest(std::string_view tag, std::string_view payload) {
  Sha256 h;
  h.Update(tag);
  // The NUL keeps tag and payload apart: "ab" with "c" and "a" with "bc" hash differently,
  // provided tags hold no NUL. The explicit length is needed because a plain "\0" would make an
  // empty view.
  h.Update(std::string_view("\0", 1));
  h.Update(payload);
  auto d = h.Final();
  if (!d) return d.error();
  return ToHex(*d);
}

Result<std::string> Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  auto d = h.Final();
  if (!d) return d.error();
  return ToHex(*d);
}

}  // namespace morix
