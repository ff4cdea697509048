/*
 * Turns the hexadecimal token into bytes, splits these into nonce and sealed text, and opens them
 * with AES-GCM. A failure in either step is wrapped with a masked form of the token that gives
 * only the length of its text.
 */
#include "plugin/utils/registration_token.hpp"

#include "base/text/hex.hpp"
#include "platform/crypto/aead.hpp"

namespace fendrel::utils {
namespace {

Result<std::string> DecodeHex(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Pairs are checked before the length, so "4g1" fails for the bad digit at offset 1 and "4f1"
  // for its odd length.
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    const int high = text::HexDigitValue(text[at]);
    const int low = text::HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) {
      const std::size_t bad = high < 0 ? at : at + 1;
      return Fail(MakeError("invalid hexadecimal byte {:#04x} at offset {}",
                            static_cast<unsigned char>(text[bad]), bad));
    }
    // The first digit gives the upper four bits: "4f" is 4 << 4 | 15, or 79.
    bytes += static_cast<char>(high << 4 | low);
  }
  if (text.size() % 2 != 0) return Fail(MakeError("odd length hexadecimal text"));
  return bytes;
}

// What an error may say of the token: its size, never its digits.
std::string Masked(std::string_view token) {
  return fmt::format("*** ({} bytes)", token.size());
}

}  // namespace

Result<std::string> DecryptRegistrationToken(std::string_view token, std::string_view key) {
  auto sealed = DecodeHex(token);
  if (!sealed) {
    return Fail(WrapError(sealed.error(),
                          "Failed to decode RegistrationToken : {} with error : {} ", Masked(token),
                          sealed.error()));
  }
  auto plain = Decrypt(*sealed, key);
  if (!plain) {
    return Fail(WrapError(plain.error(),
                          "Failed to Decrypt RegistrationToken : {} with error : {} ",
                          Masked(token), plain.error()));
  }
  return plain;
}

Result<std::string> Decrypt(std::string_view ciphertext, std::string_view key) {
  // Without this check the second substr would throw on a text shorter than the nonce. A text of
  // exactly the nonce's size passes and leaves an empty remainder for OpenAesGcm.
  if (ciphertext.size() < crypto::kGcmNonceSize) return Fail(MakeError("ErrCiphertextTooShort"));
  return crypto::OpenAesGcm(key, ciphertext.substr(0, crypto::kGcmNonceSize),
                            ciphertext.substr(crypto::kGcmNonceSize));
}

}  // namespace fendrel::utils
