// Authenticated decryption through the Windows cryptography (BCrypt).

#include <vector>

#include "platform/crypto/aead.hpp"
#include "platform/crypto/bcrypt_support.hpp"

namespace fendrel::crypto {
namespace {

// Told apart from other failures so that a tag mismatch gets its own error text.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

using bcrypt::Bytes;
using bcrypt::Succeeded;

}  // namespace

Result<std::string> OpenAesGcm(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  // Checked before any BCrypt call, so that a wrong length gets this message and not the general
  // "cannot decrypt".
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(MakeError("crypto/aes: invalid key size {}", key.size()));
  }
  if (nonce.size() != kGcmNonceSize) return Fail(MakeError("cipher: incorrect nonce length"));
  // Keeps the subtraction below from wrapping around; 16 bytes exactly means an empty ciphertext
  // with its tag.
  if (sealed.size() < kGcmTagSize) return Fail(MakeError("cipher: message authentication failed"));
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  const std::string_view tag = sealed.substr(ciphertext.size());

  // Both handles start null and the destructor closes those that were opened, so a return after a
  // partial setup leaks nothing.
  bcrypt::KeyHandles handles;
  // An array and not a pointer, so that `sizeof mode` gives the whole string in bytes, terminator
  // included.
  wchar_t mode[] = BCRYPT_CHAIN_MODE_GCM;
  // The order matters: the key takes its chaining mode from the provider, so GCM must be set
  // before the key is generated.
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(&handles.algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
      !Succeeded(BCryptSetProperty(handles.algorithm, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(mode), sizeof mode, 0)) ||
      !Succeeded(BCryptGenerateSymmetricKey(handles.algorithm, &handles.key, nullptr, 0, Bytes(key),
                                            static_cast<ULONG>(key.size()), 0))) {
    return Fail(MakeError("cipher: cannot decrypt"));
  }
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the structure and sets its size and version, so it must run before the fields
  // are filled. The additional data stays null.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = Bytes(tag);
  info.cbTag = static_cast<ULONG>(tag.size());
  // BCryptDecrypt with a null output only reports the size needed and does not check the tag. The
  // spare byte gives an empty ciphertext a real buffer, while the length passed stays 0.
  std::vector<UCHAR> plain(ciphertext.size() + 1);  // never a null buffer
  ULONG written = 0;
  // One call decrypts and checks the tag. The separate IV argument is null because the nonce
  // travels in `info`.
  const NTSTATUS status =
      BCryptDecrypt(handles.key, Bytes(ciphertext), static_cast<ULONG>(ciphertext.size()), &info,
                    nullptr, 0, plain.data(), static_cast<ULONG>(ciphertext.size()), &written, 0);
  // A mismatch is also a failing status, so it must be tested before the general case.
  if (status == kAuthTagMismatch) return Fail(MakeError("cipher: message authentication failed"));
  if (!Succeeded(status)) return Fail(MakeError("cipher: cannot decrypt"));
  return std::string(reinterpret_cast<const char*>(plain.data()), written);
}

}  // namespace fendrel::crypto
