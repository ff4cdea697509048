/*
 * Decrypts AES-GCM text with OpenSSL's EVP interface. `OpenAesGcm` checks the sizes, splits the
 * tag from the end, decrypts into a local buffer and returns it only after the final call has
 * accepted the tag. The context belongs to one call, so no state is shared.
 */
#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/aead.hpp"

namespace fendrel::crypto {
namespace {

// Null for other lengths, which the caller turns into the key size error.
const EVP_CIPHER* Cipher(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<std::string> OpenAesGcm(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  const EVP_CIPHER* cipher = Cipher(key.size());
  if (cipher == nullptr) return Fail(MakeError("crypto/aes: invalid key size {}", key.size()));
  if (nonce.size() != kGcmNonceSize) return Fail(MakeError("cipher: incorrect nonce length"));
  // Without this test the subtraction below would wrap around. Exactly 16 bytes is valid input: a
  // tag over an empty text.
  if (sealed.size() < kGcmTagSize) return Fail(MakeError("cipher: message authentication failed"));
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  // GCM adds no padding, so the plaintext is as long as the ciphertext: 20 sealed bytes give 4.
  std::string plain(ciphertext.size(), '\0');
  int length = 0;
  // EVP's default GCM nonce length is 12 bytes, so it is not set here; the init call reads that
  // many, which the nonce check above guarantees. The tag has to be set before the final call,
  // which compares it.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), cipher, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        Bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return Fail(MakeError("cipher: cannot decrypt"));
  }
  int last = 0;
  // Until this succeeds the bytes in `plain` are unauthenticated and must not leave the function.
  if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &last) != 1) {
    return Fail(MakeError("cipher: message authentication failed"));
  }
  plain.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(last));
  return plain;
}

}  // namespace fendrel::crypto
