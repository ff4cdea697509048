#pragma once

// What a download is asked to do and what it reports, and the service that
// does it: fetch one file into a folder, then check it against the digest
// file published beside it (the file's URL with ".MD5", ".SHA1", ".SHA256"
// or ".NONE" appended).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "common/checksum/checksum.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::downloader {

struct MirrorSites {
  std::string MirrorURL;
};

struct Config {
  std::string URL;
  std::string FileName;  // empty: see GenerateFileName
  std::string DownloadLocation;
  std::string TransactionID;
  std::string CheckSum;  // carried; the expected digest always comes from the digest file
  bool KeepOriginalName = false;
  checksum::Type CheckSumType;
  std::string UserAgent;  // empty: "downloader"
  int BufferSize = 0;     // copy buffer in bytes; 0 or less: 32768
  std::map<std::string, std::string> Header;
  std::function<std::shared_ptr<logger::Log>()> LoggerFunc;  // null: nothing is logged
  // Carried with the record, not acted upon: a download makes one attempt per
  // route and never waits, retries or turns to a mirror.
  int DownloadRetryCount = 0;
  std::chrono::nanoseconds DownloadRetryDelay{0};
  std::vector<downloader::MirrorSites> MirrorSites;
  std::optional<std::map<int, bool>> RetryableStatuses;

  // FileName; else "platform" and the current Unix time in nanoseconds; else,
  // with KeepOriginalName, "." so that the server's answer names the file.
  // Made once and kept.
  std::string GenerateFileName();
  // DownloadLocation, a backslash and GenerateFileName().
  std::string Destination();
  std::shared_ptr<logger::Log> Logger() const;
  std::string UsrAgent() const;
  std::size_t BuffSize() const;
  int GetDownloadRetryCount() const;
  std::map<int, bool> GetRetryableStatuses() const;

 private:
  std::string generatedFileName;
};

struct Response {
  std::optional<fendrel::Error> Error;  // absent on success
  std::string ErrorCode;                // empty on success
  std::string Destination;              // the file concerned
  std::int64_t Size = 0;                // bytes of it transferred, earlier partial bytes included
  int StatusCode = 0;
  std::shared_ptr<downloader::Config> Config;  // the settings of the transfer concerned
  bool MirrorFailure = false;
  std::optional<fendrel::Error> MirrorFailureError;
};

inline constexpr char kRequestCreationFailed[] = "RequestCreationFailed";
inline constexpr char kRequestExecutionFailed[] = "RequestExecutionFailed";
inline constexpr char kWithoutProxyRequestExecutionFailed[] = "WithoutProxyRequestExecutionFailed";
inline constexpr char kChecksumDownloadFailed[] = "ChecksumDownloadFailed";
inline constexpr char kChecksumServiceCreationFailed[] = "ChecksumServiceCreationFailed";
inline constexpr char kFileReadingFailed[] = "FileReadingFailed";
inline constexpr char kChecksumValidationFailed[] = "ChecksumValidationFailed";

class Service {
 public:
  virtual ~Service() = default;
  // Every failure is reported in the response; the config gains its file name.
  virtual Response Download(std::shared_ptr<Config> config) = 0;
};

}  // namespace fendrel::downloader
