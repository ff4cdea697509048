#pragma once

// Whether a package in the set-up folder may be unpacked: its digest, and,
// when the publisher's keys are configured, its signature.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/crypto/signature.hpp"
#include "plugin/communication/communication.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

// Checks the packages fetched from one URL in one install.
class PackageCheck {
 public:
  PackageCheck(communication::Communication& communication, logger::Log& log,
               const model::PluginConfig& config, std::string_view txn, std::string url,
               const model::ProxySetting* proxy);

  // Copies the file to CheckedPackagePath and checks the copy against the
  // digest published beside the package, then, with signing keys configured,
  // against the publisher's signature published beside it: what is unpacked
  // later is the copy, so a file changed in the set-up folder after its
  // check is never what gets installed. A refused signature is logged with
  // its own code, the key that verified once by its fingerprint; a refused
  // copy is removed.
  Result<> Check(const std::string& file) const;

 private:
  Result<> CheckCopy(const std::string& file) const;

  communication::Communication& communication_;
  logger::Log& log_;
  std::string txn_;
  std::string url_;
  const model::ProxySetting* proxy_;
  std::string signatureURL_;
  // The configured keys; an error when they cannot be read, and then no
  // package passes.
  Result<std::vector<crypto::P256PublicKey>> keys_;
};

// The checked copy of the package, in the plug-in's own folder
// (plugin\fendrel of the Talvora folder), named for the process that checked
// it (VOVARU.zip.PID.checked): no other plug-in ever writes the bytes this
// one checked and unpacks.
Result<std::string> CheckedPackagePath();
// Removes the checked copies of other processes (and the one name an earlier
// release shared, VOVARU.zip.checked): called while this request holds the
// agent, when no other plug-in's copy can be in use.
void RemoveOtherCheckedCopies();

// The SHA-256 of a file's bytes (raw, not hexadecimal).
Result<std::string> FileSha256(const std::string& file);

// Fetches the signature at `signatureURL` through the routes of every
// outbound call and verifies it over the file's SHA-256 with each key in
// turn; the fingerprint of the first key that accepts it. The error says
// which part failed: the fetch, the signature's form, or the keys.
Result<std::string> VerifyPackageSignature(communication::Communication& communication,
                                           std::string_view txn, const std::string& signatureURL,
                                           const std::string& file,
                                           std::span<const crypto::P256PublicKey> keys,
                                           const model::ProxySetting* proxy);

}  // namespace fendrel::brevikmanager
