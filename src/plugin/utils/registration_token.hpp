#pragma once

// The registration token the host sends with an install request: hexadecimal
// text of a 12-byte nonce followed by the AES-256-GCM ciphertext and its tag.
// The token is a secret: no error here repeats it.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::utils {

// The plaintext, taken as text. "Failed to decode RegistrationToken : *** (N
// bytes) with error : ..." for text that is not hexadecimal, "Failed to
// Decrypt RegistrationToken : *** (N bytes) with error : ..." for bytes that
// do not open with `key`.
Result<std::string> DecryptRegistrationToken(std::string_view token, std::string_view key);

// Opens the leading 12 bytes as nonce and the rest as ciphertext and tag;
// "ErrCiphertextTooShort" when there is no whole nonce.
Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key);

}  // namespace fendrel::utils
