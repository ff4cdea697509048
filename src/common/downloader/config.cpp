/*
 * Supplies the fallbacks for a download's settings: where a field is unset, the getters return a
 * default and leave the field as it is. GenerateFileName is the exception that stores its result,
 * and Destination calls it.
 */
#include "common/downloader/config.hpp"

#include <chrono>

#include "platform/os.hpp"

namespace fendrel::downloader {

std::string Config::GenerateFileName() {
  // The first name is kept, so later changes to FileName have no effect; without this, a
  // time-based name could differ between two Destination calls.
  if (!generatedFileName.empty()) return generatedFileName;
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    const auto now = platform::WallClockNow().time_since_epoch();
    generatedFileName =
        "platform" +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  } else {
    generatedFileName = ".";
  }
  return generatedFileName;
}

std::string Config::Destination() {
  return DownloadLocation + "\\" + GenerateFileName();
}

std::shared_ptr<logger::Log> Config::Logger() const {
  if (LoggerFunc) return LoggerFunc();
  logger::Config discard;
  discard.Name = "downloader-service";
  discard.Destination = logger::DISCARD;
  // Taken after the first call: the registered logger comes back with an error.
  return logger::Create(discard).log;
}

std::string Config::UsrAgent() const {
  return UserAgent.empty() ? "downloader" : UserAgent;
}

std::size_t Config::BuffSize() const {
  return BufferSize <= 0 ? 32768 : static_cast<std::size_t>(BufferSize);
}

int Config::GetDownloadRetryCount() const {
  return DownloadRetryCount == 0 ? 1 : DownloadRetryCount;
}

std::map<int, bool> Config::GetRetryableStatuses() const {
  // A map that is present but empty is returned empty; only an absent one brings in 404 and 429.
  if (RetryableStatuses) return *RetryableStatuses;
  return {{404, true}, {429, true}};
}

}  // namespace fendrel::downloader
