/*
 * Decides whether a package file may be unpacked later. PackageCheck copies the package under a
 * name that belongs to this process, compares the copy with its published MD5 digest and, when
 * signing keys are configured, verifies a P-256 signature over the copy's SHA-256. The URLs and
 * keys are settled in the constructor, so one object can check the same package again after it was
 * fetched anew. Later steps find the copy by asking CheckedPackagePath again, which is why a
 * refused copy must not stay there.
 */
#include "plugin/brevikmanager/package_check.hpp"

#include <fstream>

#include "base/text/hex.hpp"
#include "base/winpath/winpath.hpp"
#include "common/checksum/checksum.hpp"
#include "platform/file_system.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

// Covers the whole signature step, unreadable keys and a failed signature fetch included. A digest
// mismatch returns earlier and is not logged under it.
constexpr char kRefused[] = "Package-Signature-Refused";

}  // namespace

// The checksum service answers in hexadecimal, while VerifyP256Sha256 takes the raw digest, so the
// 64 characters are decoded to 32 bytes.
Result<std::string> FileSha256(const std::string& file) {
  auto host = platform::HostPath(file);
  if (!host) return Fail(host.error());
  std::error_code ec;
  std::ifstream in = platform::OpenRead(*host, ec);
  if (!in) {
    return Fail(MakeError("the package {} cannot be read{}", file, ec ? ": " + ec.message() : ""));
  }
  auto sha256 = checksum::GetService(checksum::SHA256);
  if (!sha256) return Fail(sha256.error());
  auto hex = (*sha256)->Calculate(in);
  if (!hex) return Fail(hex.error());
  auto bytes = text::DecodeHex(*hex);
  if (!bytes) return Fail(MakeError("the package's digest is not hexadecimal"));
  return *std::move(bytes);
}

// The signature is fetched and parsed before the file is hashed, so a missing or malformed one
// costs no read of the package. With no keys the loop is skipped and the result is an error, so
// callers treat "no keys configured" as a case of its own beforehand.
Result<std::string> VerifyPackageSignature(communication::Communication& communication,
                                           std::string_view txn, const std::string& signatureURL,
                                           const std::string& file,
                                           std::span<const crypto::P256PublicKey> keys,
                                           const model::ProxySetting* proxy) {
  auto exchange = communication.CreateAndExecuteRequest("GET", signatureURL, txn, "", {}, proxy);
  if (exchange.error) {
    return Fail(WrapError(*exchange.error, "the signature file {} could not be fetched: {}",
                          signatureURL, *exchange.error));
  }
  if (exchange.response->StatusCode != 200) {
    return Fail(MakeError("the signature file {} could not be fetched: {}", signatureURL,
                          exchange.response->StatusCode));
  }
  if (exchange.response->BodyTruncated) {
    return Fail(MakeError("the signature file {} is larger than {} bytes", signatureURL,
                          http::kMaxBodyInMemory));
  }
  auto signature = crypto::ReadDerSignature(exchange.response->Body);
  if (!signature) {
    return Fail(WrapError(signature.error(), "the signature file {} is unreadable: {}",
                          signatureURL, signature.error()));
  }
  auto sha256 = FileSha256(file);
  if (!sha256) return Fail(sha256.error());
  for (const crypto::P256PublicKey& key : keys) {
    // An error here means the check itself could not be done and ends the loop without trying the
    // remaining keys. A plain false just moves on to the next key.
    auto verified = crypto::VerifyP256Sha256(key, *sha256, *signature);
    if (!verified) {
      return Fail(WrapError(verified.error(), "the package signature {} could not be checked: {}",
                            signatureURL, verified.error()));
    }
    if (*verified) return crypto::Fingerprint(key);
  }
  return Fail(
      MakeError("the package signature {} does not verify with any of the {} configured "
                "keys",
                signatureURL, keys.size()));
}

// signatureURL_ is built from the member url_, since the parameter has been moved from by then;
// this relies on url_ being declared before signatureURL_. The communication, log and proxy are
// held by reference or pointer and must outlive this object.
PackageCheck::PackageCheck(communication::Communication& communication, logger::Log& log,
                           const model::PluginConfig& config, std::string_view txn, std::string url,
                           const model::ProxySetting* proxy)
    : communication_(communication),
      log_(log),
      txn_(txn),
      url_(std::move(url)),
      proxy_(proxy),
      signatureURL_(url_ + config.PackageSignatureSuffix),
      keys_(config::PackageSigningKeys(config)) {}

namespace {

constexpr std::string_view kCheckedPrefix = "VOVARU.zip.";
constexpr std::string_view kCheckedSuffix = ".checked";

}  // namespace

Result<std::string> CheckedPackagePath() {
  auto folder = utils::PluginFolder();
  if (!folder) return Fail(folder.error());
  return winpath::Join({*folder, fmt::format("{}{}{}", kCheckedPrefix, platform::CurrentProcessId(),
                                             kCheckedSuffix)});
}

void RemoveOtherCheckedCopies() {
  auto folder = utils::PluginFolder();
  auto own = CheckedPackagePath();
  // Without its own path this process could not tell its copy from the others, so nothing is
  // deleted.
  if (!folder || !own) return;
  auto host = platform::HostPath(*folder);
  if (!host) return;
  std::error_code ec;
  for (const auto& entry : platform::ListFolder(*host, ec)) {
    const std::string name = entry.path().filename().string();
    // The two patterns may share a dot: VOVARU.zip.1234.checked matches, and so does
    // VOVARU.zip.checked, while a plain VOVARU.zip does not.
    if (!name.starts_with(kCheckedPrefix) || !name.ends_with(kCheckedSuffix)) continue;
    const std::string path = winpath::Join({*folder, name});
    if (path != *own) (void)utils::removeFile(path);
  }
}

// The source package is left in place whatever the outcome; removing a refused one is up to the
// caller.
Result<> PackageCheck::Check(const std::string& package) const {
  auto copy = CheckedPackagePath();
  if (!copy) return Fail(copy.error());
  if (auto copied = utils::CopyFile(package, *copy); !copied) {
    return Fail(WrapError(copied.error(), "the package {} could not be copied to {}: {}", package,
                          *copy, copied.error()));
  }
  auto checked = CheckCopy(*copy);
  // The removal's own result is dropped so that the caller gets the reason for the refusal.
  if (!checked) (void)utils::removeFile(*copy);
  return checked;
}

Result<> PackageCheck::CheckCopy(const std::string& file) const {
  if (auto matches = VerifyPackage(communication_, txn_, url_, file, proxy_); !matches) {
    return matches;
  }
  // Keys that were read but are empty mean the digest alone decides. Keys that could not be read
  // fall through to the refusal below.
  if (keys_ && keys_->empty()) return {};
  // The key error is wrapped as a failed signer, so both cases share one log entry and one return.
  auto signer =
      keys_ ? VerifyPackageSignature(communication_, txn_, signatureURL_, file, *keys_, proxy_)
            : Result<std::string>(Fail(keys_.error()));
  if (!signer) {
    log_.Error(txn_, kRefused, "The package {} may not be installed: {}", file, signer.error());
    return Fail(signer.error());
  }
  log_.Info(txn_, "The package {} is signed by the publisher key with SHA-256 fingerprint {}", file,
            *signer);
  return {};
}

}  // namespace fendrel::brevikmanager
