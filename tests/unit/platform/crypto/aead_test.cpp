// AES-GCM opening against the published GCM test vectors, the same on
// OpenSSL here and on BCrypt under Wine.

#include "platform/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "base/text/hex.hpp"

namespace fendrel::crypto {
namespace {

// Decodes a vector written as hex; the result is unwrapped unchecked, so the text must be valid
// hex.
std::string Bytes(std::string_view hex) {
  return text::DecodeHex(hex).value();
}

// The sealed input is the ciphertext followed by a 16-byte tag: 16 bytes for an empty plaintext,
// 32 for one block. The key's length selects AES-128 or AES-256.
TEST(AesGcm, OpensTheKnownAnswers) {
  struct Row {
    const char* name;
    std::string key, sealed, plain;
  };
  const std::string nonce(12, '\0');
  const Row rows[] = {
      {"AES-128, nothing", std::string(16, '\0'), Bytes("58e2fccefa7e3061367f1d57a4e7455a"), ""},
      {"AES-128, one block", std::string(16, '\0'),
       Bytes("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"),
       std::string(16, '\0')},
      {"AES-256, nothing", std::string(32, '\0'), Bytes("530f8afbc74536b9a963b4f1c4cb738b"), ""},
      {"AES-256, one block", std::string(32, '\0'),
       Bytes("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"),
       std::string(16, '\0')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = OpenAesGcm(row.key, nonce, row.sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, row.plain);
    // One bit changed anywhere: refused.
    std::string tampered = row.sealed;
    // Flips the lowest bit of the last byte, which belongs to the tag. The ciphertext is
    // unchanged, so only authentication can refuse it.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    auto refused = OpenAesGcm(row.key, nonce, tampered);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "cipher: message authentication failed");
  }
  // The sealed text is long enough for a tag, leaving the 20-byte key as the reason for refusal.
  EXPECT_EQ(OpenAesGcm(std::string(20, 'k'), nonce, std::string(16, '\0')).error().Text(),
            "crypto/aes: invalid key size 20");
  // Five bytes cannot hold a tag; the error is the same as for a tampered one.
  EXPECT_EQ(OpenAesGcm(std::string(32, 'k'), nonce, "short").error().Text(),
            "cipher: message authentication failed");
}

}  // namespace
}  // namespace fendrel::crypto
