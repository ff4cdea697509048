#pragma once

// ECDSA over the curve P-256 with SHA-256: the publisher's signature of a
// package. Keys are read from PEM text ("PUBLIC KEY", the subject public key
// info that `openssl ec -pubout` writes) and signatures from their DER form
// (what `openssl dgst -sha256 -sign` writes). Reading both is shared; the
// verification itself runs on OpenSSL's libcrypto here and on the system's
// cryptography on Windows.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::crypto {

inline constexpr std::size_t kSha256Size = 32;

struct P256PublicKey {
  std::string info;   // the DER subject public key info
  std::string point;  // 0x04, X and Y: 65 bytes
};

// The key of one PEM "PUBLIC KEY" block (surrounding text and line breaks
// are ignored). An error says what the text is instead: no PEM block, a
// private key, another algorithm or curve, a point not on the curve (checked
// here, since not every back end checks it on import).
Result<P256PublicKey> ReadP256PublicKey(std::string_view pem);

// The SHA-256 of the key's DER subject public key info in hexadecimal: how
// a key is named in logs without showing the key.
Result<std::string> Fingerprint(const P256PublicKey& key);

struct EcdsaSignature {
  std::string der;  // as given: the DER SEQUENCE of r and s
  std::string raw;  // r and s, 32 bytes each, big-endian
};

// A DER signature of a P-256 key, strictly: one SEQUENCE of two positive
// INTEGERs in minimal form, each at most 32 bytes, nothing after.
Result<EcdsaSignature> ReadDerSignature(std::string_view der);

// Whether `signature` is the key's signature of the SHA-256 digest `sha256`
// (32 bytes). False for a signature of other bytes or by another key; an
// error only when the cryptography itself cannot be used.
Result<bool> VerifyP256Sha256(const P256PublicKey& key, std::string_view sha256,
                              const EcdsaSignature& signature);

}  // namespace fendrel::crypto
