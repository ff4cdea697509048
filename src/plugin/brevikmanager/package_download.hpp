#pragma once

// Getting the legacy package into the set-up folder: the download with its
// proxy and no-proxy attempts, the PowerShell BITS transfer as the last
// resort, and the check of a package whose digest no download checked.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/downloader/config.hpp"
#include "common/logger/logger.hpp"
#include "common/webclient/client.hpp"
#include "plugin/communication/communication.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

// The name the package is kept under in the set-up folder.
inline constexpr char kPackageName[] = "VOVARU.zip";

// Where an edition's package comes from and where it lands.
struct PackageSource {
  std::string url;
  std::string fileName;     // PackageFileName(url): what a download stores
  std::string setupFolder;  // the set-up folder of the Talvora folder

  // The set-up folder's VOVARU.zip, which is checked and unpacked.
  std::string PackagePath() const;
  // Where a download of `url` stores it.
  std::string DownloadedPath() const { return setupFolder + "\\" + fileName; }
};

struct PackageDownload {
  downloader::Response response;
  std::optional<Error> error;
  // Whether the downloader checked the file against the digest file beside
  // it. A file that arrived while its digest could not be fetched (status
  // 200 with an error) counts as downloaded but not checked.
  bool verified = false;
};

// Through the proxy setting's proxy when it names one, then without; a
// failed attempt's file is removed. `stallTimeoutSecond` is the client's
// stall limit (not positive: its default).
PackageDownload Download(logger::Log& log, std::string_view txn, const std::string& url,
                         const std::string& fileName, const std::string& location, int retryCount,
                         int retryDelaySeconds, const model::ProxySetting* proxy,
                         int stallTimeoutSecond = 0);

// The client settings of a package download: an hour per transfer,
// certificates checked, the stall limit given (not positive: its default), the
// proxy setting's proxy when given; a digest fetched into memory within the
// limit of every in-memory fetch.
client::Config DownloadClient(const model::ProxySetting* proxy, int stallTimeoutSecond);

// Start-BitsTransfer of the URL into FOLDER\FILE through powershell, waited
// for; only the file's existence afterwards tells the outcome. BITS gives the
// transfer up once it has made no progress for the client's stall limit
// (`stallTimeoutSecond`, not positive: its default) after a transfer error.
void powershellDownload(logger::Log& log, std::string_view txn, const std::string& url,
                        const std::string& fileName, const std::string& folder,
                        int stallTimeoutSecond);

// Deletes the file when it exists.
Result<> cleanup(const std::string& path);

// The digest file published beside the package (its URL with ".MD5"), as
// fetched through the routes of every outbound call.
Result<std::string> FetchPackageDigest(communication::Communication& communication,
                                       std::string_view txn, const std::string& url,
                                       const model::ProxySetting* proxy);

// Fetches the digest file published beside the package and checks the file
// against it.
Result<> VerifyPackage(communication::Communication& communication, std::string_view txn,
                       const std::string& url, const std::string& file,
                       const model::ProxySetting* proxy);

// The last element of the URL's path: the name the package is stored under.
std::string PackageFileName(std::string_view url);

}  // namespace fendrel::brevikmanager
