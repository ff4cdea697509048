/*
 * Brings a package to disk and checks it against the MD5 file published beside it. Download tries
 * the proxy and then a direct connection, each with its own downloader service and client
 * settings, and reports separately whether a file arrived and whether its digest was checked.
 * powershellDownload is another route, which callers start themselves and which returns no
 * outcome. VerifyPackage fetches the digest afresh through Communication, so it can judge a file
 * whichever route brought it.
 */
#include "plugin/brevikmanager/package_download.hpp"

#include <fstream>

#include "base/winpath/winpath.hpp"
#include "common/checksum/checksum.hpp"
#include "common/downloader/service.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"

namespace fendrel::brevikmanager {
namespace {

// What the debug log shows of a download's settings.
std::string Describe(const downloader::Config& config) {
  // The proxy travels in the client settings, not here, so its user name and password do not reach
  // this log line. Doubled braces print as single ones.
  return fmt::format(
      "{{URL:{} FileName:{} DownloadLocation:{} TransactionID:{} CheckSumType:{} "
      "DownloadRetryCount:{} DownloadRetryDelay:{}s}}",
      config.URL, config.FileName, config.DownloadLocation, config.TransactionID,
      config.CheckSumType.Name, config.DownloadRetryCount,
      std::chrono::duration_cast<std::chrono::seconds>(config.DownloadRetryDelay).count());
}

// Whether the file's own transfer failed (cut by a limit, the connection
// lost, refused): a response about the digest fetched after it names the
// digest's settings, not the file's.
bool TransferFailed(const downloader::Response& response, const downloader::Config& file) {
  // Compared by address, not by content: Download holds on to the very object it handed to the
  // service, so an equal pointer means the response is about the file itself.
  if (!response.Error || response.Config.get() != &file) return false;
  return response.ErrorCode == downloader::kRequestExecutionFailed ||
         response.ErrorCode == downloader::kWithoutProxyRequestExecutionFailed ||
         response.ErrorCode == downloader::kRequestCreationFailed;
}

}  // namespace

// The proxy is copied as given, even with an empty address; Download tests for that before it
// passes one. A null proxy leaves the client's proxy settings at their defaults.
client::Config DownloadClient(const model::ProxySetting* proxy, int stallTimeoutSecond) {
  client::Config settings{.TimeoutMinute = 60,
                          .MaxIdleConns = 100,
                          .MaxIdleConnsPerHost = 10,
                          .IdleConnTimeoutMinute = 1,
                          .DialTimeoutSecond = 120,
                          .DialKeepAliveSecond = 100,
                          .TLSHandshakeTimeoutSecond = 100,
                          .ExpectContinueTimeoutSecond = 100,
                          .StallTimeoutSecond = stallTimeoutSecond,
                          .ValidateSSLCertificate = true};
  settings.InMemoryTimeoutMillisecond = static_cast<std::int32_t>(
      webclient::InMemoryFetchTimeout(config::Records().config.WebClientConfig).count());
  if (proxy != nullptr) {
    settings.Proxy = {.Address = proxy->IP,
                      .Port = proxy->Port,
                      .UserName = proxy->UserName,
                      .Password = proxy->Password,
                      .Protocol = proxy->Protocol};
  }
  return settings;
}

// This name is fixed, while DownloadedPath takes its name from the URL; the two are the same file
// when the URL's last element is VOVARU.zip.
std::string PackageSource::PackagePath() const {
  return winpath::Join({setupFolder, kPackageName});
}

std::string PackageFileName(std::string_view url) {
  // Cut before the searches below, because a query may itself contain slashes. When neither mark
  // is found, the whole text is kept.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path = path.substr(scheme + 3);
    const auto slash = path.find('/');
    // With no slash after the host there is no path; without this case the host would be returned
    // as the file name.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  const auto last = path.rfind('/');
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

// A missing file counts as success, so this can follow a failed attempt that never wrote anything.
Result<> cleanup(const std::string& path) {
  if (!utils::exists(path)) return {};
  if (auto removed = utils::removeFile(path); !removed) {
    return Fail(WrapError(removed.error(),
                          "failed to delete file saved at location {} with error : {}", path,
                          removed.error()));
  }
  return {};
}

// A returned error means that no package is in place. No error with verified false means a file
// arrived whose digest was not confirmed, which the caller still has to check.
PackageDownload Download(logger::Log& log, std::string_view txn, const std::string& url,
                         const std::string& fileName, const std::string& location, int retryCount,
                         int retryDelaySeconds, const model::ProxySetting* proxy,
                         int stallTimeoutSecond) {
  log.Debug(txn, "Starting up downloader ...");
  const std::string target = location + "\\" + fileName;
  // Each attempt gets a fresh object, so the direct one shares no settings object with the proxy
  // one. MD5 is chosen to fit the published digest file.
  const auto settings = [&] {
    auto config = std::make_shared<downloader::Config>();
    config->URL = url;
    config->FileName = fileName;
    config->DownloadLocation = location;
    config->TransactionID = std::string(txn);
    config->CheckSumType = checksum::MD5;
    config->LoggerFunc = [] { return logger::Get(); };
    config->DownloadRetryCount = retryCount;
    config->DownloadRetryDelay = std::chrono::seconds(retryDelaySeconds);
    return config;
  };
  // A failed removal is logged and nothing more, so it neither stops the direct attempt nor hides
  // the download's own error.
  const auto removeTarget = [&] {
    if (auto removed = cleanup(target); !removed) {
      log.Error(txn, "Failed-To-Download", "failed to remove temporary package {} with error: {}",
                target, removed.error());
    }
  };

  // A setting with an empty address counts as no proxy, and the direct attempt is then the first
  // one.
  if (proxy != nullptr && !proxy->IP.empty()) {
    auto config = settings();
    log.Debug(txn, "Downloading file with-proxy ... downloader config: {} ", Describe(*config));
    auto response =
        downloader::NewService(DownloadClient(proxy, stallTimeoutSecond))->Download(config);
    // Stricter than the direct attempt below: any error, even one about the digest alone, discards
    // the file and fetches it again without the proxy.
    if (!response.Error) {
      log.Info(txn, "File downloaded successfully @location {}", target);
      return {response, std::nullopt, true};
    }
    removeTarget();
    log.Error(txn, "Failed-To-Download", "download failure with error :{} ", *response.Error);
  }

  auto config = settings();
  log.Debug(txn, "Downloading file without proxy ... downloader config: {} ", Describe(*config));
  auto response =
      downloader::NewService(DownloadClient(nullptr, stallTimeoutSecond))->Download(config);
  // A package whose transfer was cut (by the stall limit, a full disk, a lost
  // connection) did not arrive, whatever status its answer began with.
  if (response.Error && (response.StatusCode != 200 || TransferFailed(response, *config))) {
    removeTarget();
    Error error = WrapError(*response.Error, "download failure with error :{} ", *response.Error);
    return {response, std::move(error), false};
  }
  log.Info(txn, "File downloaded successfully @location {}", target);
  // An error can still be present here: status 200 and a complete transfer, but a digest that
  // could not be fetched or confirmed. The file is kept and marked as unchecked.
  const bool verified = !response.Error;
  return {response, std::nullopt, verified};
}

void powershellDownload(logger::Log& log, std::string_view txn, const std::string& url,
                        const std::string& fileName, const std::string& folder,
                        int stallTimeoutSecond) {
  // BITS itself is told the stall limit: its job outlives the program that
  // started it, and writes a hidden file of its own until it is complete.
  const std::string command =
      fmt::format("Start-BitsTransfer -Source \"{}\" -Destination \"{}\\{}\" -RetryTimeout {}", url,
                  folder, fileName, client::StallTimeout(stallTimeoutSecond).count());
  log.Info(txn, "Powershell full command is {}", command);
  // -noprofile keeps a user's profile script from running before the transfer. A failure to run
  // ends as a log entry, so the caller has to look for the file.
  if (auto ran = RunBounded({"powershell", "-nologo", "-noprofile", command}, false); !ran) {
    log.Error(txn, "Unable to download with powershell", "{}", ran.error());
  }
}

Result<std::string> FetchPackageDigest(communication::Communication& communication,
                                       std::string_view txn, const std::string& url,
                                       const model::ProxySetting* proxy) {
  // The suffix goes after the complete URL, so pkg.zip is looked up as pkg.zip.MD5.
  const std::string digestURL = url + ".MD5";
  auto exchange = communication.CreateAndExecuteRequest("GET", digestURL, txn, "", {}, proxy);
  if (exchange.error) {
    return Fail(WrapError(*exchange.error, "the package's digest could not be fetched: {}",
                          *exchange.error));
  }
  // A truncated body shares this message with a wrong status, so the text can say "answered 200"
  // when the digest file was too long to be held whole.
  if (exchange.response->StatusCode != 200 || exchange.response->BodyTruncated) {
    return Fail(MakeError("the package's digest could not be fetched: {} answered {}", digestURL,
                          exchange.response->StatusCode));
  }
  // The body is handed on exactly as served, with no trimming or form check; reading it is left to
  // the checksum service's Validate.
  return std::move(exchange.response->Body);
}

// The digest is fetched before the file is opened, so an unreachable digest is reported even when
// the file is missing too.
Result<> VerifyPackage(communication::Communication& communication, std::string_view txn,
                       const std::string& url, const std::string& file,
                       const model::ProxySetting* proxy) {
  auto digest = FetchPackageDigest(communication, txn, url, proxy);
  if (!digest) return Fail(digest.error());
  auto host = platform::HostPath(file);
  if (!host) return Fail(host.error());
  std::error_code ec;
  std::ifstream in = platform::OpenRead(*host, ec);
  if (!in) {
    return Fail(MakeError("the package {} cannot be read{}", file, ec ? ": " + ec.message() : ""));
  }
  auto md5 = checksum::GetService(checksum::MD5);
  if (!md5) return Fail(md5.error());
  // Validate can fail in two ways, with an error or with a plain false. Both refuse the package,
  // and the error's text is kept when there is one.
  auto matches = (*md5)->Validate(in, *digest);
  if (!matches)
    return Fail(WrapError(matches.error(), "the package {} does not match its digest: {}", file,
                          matches.error()));
  if (!*matches) return Fail(MakeError("the package {} does not match its digest", file));
  return {};
}

}  // namespace fendrel::brevikmanager
