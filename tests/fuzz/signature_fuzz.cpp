// libFuzzer target: any bytes as a signature file, and as a publisher's key
// (PEM text, and DER inside a PEM block). A signature is read only in its one
// canonical DER form, so writing the numbers read back in DER gives the input
// again; no signature read verifies a message nobody signed; a key read is a
// P-256 point with a fingerprint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/base64.hpp"
#include "platform/crypto/signature.hpp"

namespace {

using namespace fendrel;

// A 32-byte number as a minimal DER INTEGER.
std::string Integer(std::string_view number) {
  const auto first = number.find_first_not_of('\0');
  std::string value(number.substr(first == std::string_view::npos ? number.size() - 1 : first));
  if ((static_cast<unsigned char>(value[0]) & 0x80) != 0) value.insert(0, 1, '\0');
  return std::string{'\x02', static_cast<char>(value.size())} + value;
}

const crypto::P256PublicKey& PublisherKey() {
  static const crypto::P256PublicKey key =
      crypto::ReadP256PublicKey(
          "-----BEGIN PUBLIC KEY-----\n"
          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPom3iGXBSylGn11PDYOxDmGd4huL\n"
          "5roYEyRuNaGNfnvnpE/rruztY+Asf19zspL0sgdClRtjBxGd58/A9AvPvg==\n"
          "-----END PUBLIC KEY-----\n")
          .value();
  return key;
}

void CheckKey(std::string_view pem) {
  auto key = crypto::ReadP256PublicKey(pem);
  if (!key) return;
  if (key->point.size() != 65 || key->point[0] != '\x04') std::abort();
  if (!crypto::Fingerprint(*key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto signature = crypto::ReadDerSignature(bytes)) {
    if (signature->raw.size() != 64) std::abort();
    const std::string numbers = Integer(std::string_view(signature->raw).substr(0, 32)) +
                                Integer(std::string_view(signature->raw).substr(32));
    const std::string der = std::string{'\x30', static_cast<char>(numbers.size())} + numbers;
    if (der != bytes) std::abort();
    const std::string digest(32, '\x5a');
    auto verified = crypto::VerifyP256Sha256(PublisherKey(), digest, *signature);
    if (!verified || *verified) std::abort();
  }
  CheckKey(bytes);
  CheckKey("-----BEGIN PUBLIC KEY-----\n" + text::Base64(bytes) + "\n-----END PUBLIC KEY-----\n");
  return 0;
}
