// ECDSA P-256 verification through the Windows cryptography (BCrypt).

#include <cstring>
#include <vector>

#include "platform/crypto/bcrypt_support.hpp"
#include "platform/crypto/signature.hpp"

namespace fendrel::crypto {
namespace {

// The status that means "no" rather than a failure: VerifyP256Sha256 returns false for it and an
// error for the other failures.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

using bcrypt::Bytes;
using bcrypt::Succeeded;

// Imports the key's point (X and Y after the 0x04) as an ECC public blob;
// the import refuses a point off the curve.
Result<> Import(const P256PublicKey& key, bcrypt::KeyHandles& handles) {
  // Precondition: `point` is not empty, since substr(1) throws on an empty string. Its 65 bytes
  // leave 64.
  const std::string_view coordinates = std::string_view(key.point).substr(1);
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + coordinates.size());
  // The header carries the size of one coordinate, 64 / 2 = 32, and X and Y follow it directly.
  // With two ULONGs in front, the blob is 8 + 64 = 72 bytes.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
                            static_cast<ULONG>(coordinates.size() / 2)};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, coordinates.data(), coordinates.size());
  // The handles go into the caller's `handles`, so the key is still open for verification after
  // this function returns.
  if (!Succeeded(BCryptOpenAlgorithmProvider(&handles.algorithm, BCRYPT_ECDSA_P256_ALGORITHM,
                                             nullptr, 0))) {
    return Fail(MakeError("ECDSA verification is not available"));
  }
  if (!Succeeded(BCryptImportKeyPair(handles.algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB,
                                     &handles.key, blob.data(), static_cast<ULONG>(blob.size()),
                                     0))) {
    return Fail(MakeError("the key's point is not on the curve P-256"));
  }
  return {};
}

}  // namespace

Result<bool> VerifyP256Sha256(const P256PublicKey& key, std::string_view sha256,
                              const EcdsaSignature& signature) {
  if (sha256.size() != kSha256Size) {
    return Fail(MakeError("a SHA-256 digest has {} bytes, not {}", kSha256Size, sha256.size()));
  }
  bcrypt::KeyHandles handles;
  if (auto imported = Import(key, handles); !imported) return Fail(imported.error());
  // BCrypt takes r and s as 64 plain bytes, hence `raw` and not `der`. The null argument is the
  // padding information, which ECDSA does not have.
  const NTSTATUS status =
      BCryptVerifySignature(handles.key, nullptr, Bytes(sha256), static_cast<ULONG>(sha256.size()),
                            Bytes(signature.raw), static_cast<ULONG>(signature.raw.size()), 0);
  if (Succeeded(status)) return true;
  if (status == kInvalidSignature) return false;
  return Fail(
      MakeError("ECDSA verification failed: status 0x{:08X}", static_cast<unsigned long>(status)));
}

}  // namespace fendrel::crypto
