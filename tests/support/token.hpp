/*
 * Encrypts a text under a key that the test supplies, reporting a cipher step that fails as a test
 * failure instead of throwing.
 */
#pragma once

// Registration tokens sealed as the platform seals them: hexadecimal of a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <span>
#include <string>

#include "base/text/hex.hpp"

namespace fendrel::test {

// The key must hold 32 bytes and the nonce 12: OpenSSL gets bare pointers and reads that many.
inline std::string SealToken(const std::string& plain, const std::string& key,
                             const std::string& nonce = "0123456789ab") {
  const auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as its plain text, so the extra 16 bytes are for the tag: 5 bytes of
  // text give 21 here.
  std::string sealed(plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int length = 0, last = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context, out, &length, bytes(plain), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(context, out + length, &last), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()), 1);
  EVP_CIPHER_CTX_free(context);
  const std::string all = nonce + sealed;
  return text::HexLower(std::span(bytes(all), all.size()));
}

}  // namespace fendrel::test
