#pragma once

// Authenticated decryption: AES in GCM mode with a 12-byte nonce, a 16-byte
// tag and no additional data. One header for every build: OpenSSL's
// libcrypto here, the system's cryptography on Windows.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Opens `sealed` (the ciphertext followed by its tag) with `key`, whose length
// (16, 24 or 32 bytes) selects AES-128, -192 or -256. "crypto/aes: invalid key
// size N" for another key; "cipher: message authentication failed" when the
// tag does not match (a wrong key, a changed byte, a text too short for a tag).
Result<std::string> OpenAesGcm(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

}  // namespace fendrel::crypto
