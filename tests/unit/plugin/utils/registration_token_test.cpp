// Registration tokens sealed here with OpenSSL as the platform seals them, and
// opened by the plug-in's decryption.

#include "plugin/utils/registration_token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/text/hex.hpp"

namespace fendrel::utils {
namespace {

constexpr char kKey[] = "QmV7rT2pLx9WcZ4nHs8dKf3Jb6Ya1Ue5";
constexpr char kNonce[] = "0123456789ab";

// Hexadecimal of nonce, ciphertext and tag.
std::string Seal(const std::string& plain, const std::string& key = kKey) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::string sealed(plain.size() + 16, '\0');
  int length = 0, last = 0;
  const auto bytes = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, bytes(key),
                               reinterpret_cast<const unsigned char*>(kNonce)),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                              bytes(plain), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(
      EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(sealed.data()) + length, &last),
      1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()),
            1);
  EVP_CIPHER_CTX_free(context);
  const std::string all = std::string(kNonce) + sealed;
  return text::HexLower(std::span(reinterpret_cast<const unsigned char*>(all.data()), all.size()));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RegistrationToken, OpensWhatThePlatformSealed) {
  const std::string plain = R"({"partner":"P-1","site":"S-2"})";
  EXPECT_EQ(DecryptRegistrationToken(Seal(plain), kKey).value(), plain);
  EXPECT_EQ(DecryptRegistrationToken(Upper(Seal(plain)), kKey).value(), plain);
  EXPECT_EQ(DecryptRegistrationToken(Seal(""), kKey).value(), "");
}

TEST(RegistrationToken, BadTokensFailWithoutShowingThem) {
  std::string tampered = Seal("secret");
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string token;
    std::string key;
    std::string error;
  };
  const Row rows[] = {
      {"no token", "", kKey,
       "Failed to Decrypt RegistrationToken : *** (0 bytes) with error : ErrCiphertextTooShort "},
      {"shorter than a nonce", "00112233", kKey,
       "Failed to Decrypt RegistrationToken : *** (8 bytes) with error : ErrCiphertextTooShort "},
      {"odd length", Seal("secret") + "a", kKey, "odd length hexadecimal text"},
      {"not hexadecimal", "zz" + Seal("secret"), kKey, "invalid hexadecimal byte 0x7a at offset 0"},
      {"another key", Seal("secret"), std::string(kKey).replace(0, 1, "X"),
       "cipher: message authentication failed"},
      {"a changed byte", tampered, kKey, "cipher: message authentication failed"},
      {"a key of another size", Seal("secret"), "short key", "crypto/aes: invalid key size 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = DecryptRegistrationToken(row.token, row.key);
    ASSERT_FALSE(opened.has_value());
    const std::string text = opened.error().Text();
    EXPECT_NE(text.find(row.error), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("Failed to decode RegistrationToken : *** (") ||
                text.starts_with("Failed to Decrypt RegistrationToken : *** ("))
        << text;
    if (row.token.size() > 8) {
      EXPECT_EQ(text.find(row.token.substr(0, 8)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fendrel::utils
