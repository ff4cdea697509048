#pragma once

// A logger's settings. Empty and zero fields take the defaults below when the
// logger is created, updated or first writes; the logger's own copy then shows them.

#include <string>

#include "common/logger/level.hpp"

namespace fendrel::logger {

inline constexpr int kDefaultMaxSizeMB = 20;
inline constexpr int kDefaultMaxAgeDays = 30;
inline constexpr int kDefaultMaxBackups = 5;
inline constexpr std::string_view kDefaultFiller = "-";

struct Config {
  std::string Name;         // registry name; empty: the process name
  std::string FileName;     // log file path; empty: the default file name
  int MaxSize = 0;          // megabytes at which the file rolls; <= 0: 20
  int MaxAge = 0;           // days after which rolled files are deleted; <= 0: 30
  int MaxBackups = 0;       // rolled files kept; <= 0: 5
  std::string ServiceName;  // empty: the process name
  std::string ServiceVersion;
  std::string ServiceOwner;
  std::string CommitSHA;
  std::string BuildNumber;
  std::string BuildVersion;
  std::string CurrentEnvironment;
  std::string Filler;  // host name when the system's cannot be found; empty: "-"
  logger::LogLevel LogLevel;
  logger::Destination Destination = FILE;
  std::string LogFormat;  // "JSON" or the text format; empty: "Text"
  int RelativeCallDepth = 0;
};

// The default log file: beside the program as invoked, named after the process
// ("plugin.exe.log"), or after the process and the logger name without blanks
// ("plugin.exe-downloader.log") when the logger is not the process's own.
std::string DefaultFileName(const std::string& loggerName);

}  // namespace fendrel::logger
