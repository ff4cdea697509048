// Registration tokens sealed here with OpenSSL as the platform seals them, and
// opened by the plug-in's decryption.

#include "plugin/utils/registration_token.hpp"

#include <gtest/gtest.h>

#include "support/token.hpp"

namespace fendrel::utils {
namespace {

// Seals plain texts into hexadecimal tokens and checks what DecryptRegistrationToken makes of
// them. One test opens good tokens and expects the plain text back. The other spoils the token or
// the key in one way per row and expects an error that names the failure but hides the token. Both
// sides use the key below unless a row gives another.
constexpr char kKey[] = "QmV7rT2pLx9WcZ4nHs8dKf3Jb6Ya1Ue5";
// Sealed with the default key unless another is given.
std::string Seal(const std::string& plain, const std::string& key = kKey) {
  return test::SealToken(plain, key);
}

std::string Upper(std::string text) {
  // The cast to unsigned char matters because toupper has undefined behaviour for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RegistrationToken, OpensWhatThePlatformSealed) {
  const std::string plain = R"({"partner":"P-1","site":"S-2"})";
  EXPECT_EQ(DecryptRegistrationToken(Seal(plain), kKey).value(), plain);
  // Hexadecimal digits must be read in either letter case.
  EXPECT_EQ(DecryptRegistrationToken(Upper(Seal(plain)), kKey).value(), plain);
  EXPECT_EQ(DecryptRegistrationToken(Seal(""), kKey).value(), "");
}

TEST(RegistrationToken, BadTokensFailWithoutShowingThem) {
  std::string tampered = Seal("secret");
  // Digit 30 is half of byte 15. Swapping it for another valid digit keeps the token decodable, so
  // the failure has to come from authentication.
  tampered[30] = tampered[30] == '0' ? '1' : '0';
  struct Row {
    const char* name;
    std::string token;
    std::string key;
    std::string error;
  };
  // The row with another key replaces one character and keeps the length, so the key size is still
  // accepted and authentication fails instead. "short key" has 9 characters, hence the size 9 in
  // its error.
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
    // An empty token must skip this check: its substr is empty, and find would report it at
    // position 0.
    if (row.token.size() > 8) {
      EXPECT_EQ(text.find(row.token.substr(0, 8)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fendrel::utils
