// ECDSA P-256 verification on OpenSSL's libcrypto.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto/signature.hpp"

namespace fendrel::crypto {
namespace {

// Lets unique_ptr free the libcrypto object on each way out.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextHandle = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// The key as libcrypto holds it; it refuses a point off the curve.
Result<KeyHandle> Import(const P256PublicKey& key) {
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a local copy.
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.info.data());
  KeyHandle imported(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(key.info.size())));
  // A key that did not parse gives a null context, and the check below then fails without calling
  // libcrypto on it.
  ContextHandle context(imported ? EVP_PKEY_CTX_new(imported.get(), nullptr) : nullptr);
  const bool valid = context && EVP_PKEY_public_check(context.get()) == 1;
  // Failed calls leave entries in the thread's error queue, where later code could take them for
  // its own.
  ERR_clear_error();
  if (!valid) return Fail(MakeError("the key's point is not on the curve P-256"));
  return imported;
}

}  // namespace

Result<bool> VerifyP256Sha256(const P256PublicKey& key, std::string_view sha256,
                              const EcdsaSignature& signature) {
  // libcrypto is given the digest itself and hashes nothing here, so the length is settled before
  // the key is imported.
  if (sha256.size() != kSha256Size) {
    return Fail(MakeError("a SHA-256 digest has {} bytes, not {}", kSha256Size, sha256.size()));
  }
  auto imported = Import(key);
  if (!imported) return Fail(imported.error());
  // Import's own context served the key check and is gone; verification needs a new one on the
  // same key.
  ContextHandle context(EVP_PKEY_CTX_new(imported->get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1) {
    ERR_clear_error();
    return Fail(MakeError("ECDSA verification is not available"));
  }
  // 1: verified; 0 or less: another signer, other bytes or numbers out of range.
  const int verified = EVP_PKEY_verify(
      context.get(), reinterpret_cast<const unsigned char*>(signature.der.data()),
      signature.der.size(), reinterpret_cast<const unsigned char*>(sha256.data()), sha256.size());
  ERR_clear_error();
  return verified == 1;
}

}  // namespace fendrel::crypto
