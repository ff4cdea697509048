#pragma once

// The application wrapper of the executable: the build's version metadata, the
// Version command that prints it as JSON, and the command line whose default
// action is the program's run operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "common/json/fields.hpp"
#include "common/logger/environment.hpp"

namespace fendrel::app {

using logger::Timestamp;

struct SymanticVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Patch = 0;
  std::int32_t Build = 0;

  // "1.0.794.0"
  std::string String() const;
  static const json::FieldTable<SymanticVersion>& Fields();
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;

  static const json::FieldTable<FixedFileInfo>& Fields();
};

struct StringFileInfo {
  std::string Description;  // "FileDescription"
  std::string Copyright;    // "LegalCopyright"
  std::string Filename;     // "OriginalFilename"
  std::string ProductVersion;
  std::string ProductName;

  static const json::FieldTable<StringFileInfo>& Fields();
};

// A point in time as read or taken, with the offset from UTC it was given in;
// the zero time (year 1) is none.
struct TimePoint {
  std::optional<Timestamp> time;
  std::chrono::minutes offset{0};
};

// RFC 3339 with nanoseconds, trailing zeros removed; "0001-01-01T00:00:00Z"
// for the zero time.
std::string FormatTime(const TimePoint& point);

// Reads "Tue, 09 Dec 2025 12:08:15 +0000" (RFC 1123 with a numeric zone).
Result<TimePoint> ParseRFC1123Z(std::string_view text);

struct Metadata {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
  TimePoint RunningSince;
  TimePoint CompiledOn;
  std::string BuildSHA;

  // The parts the embedded version information fills.
  static const json::FieldTable<Metadata>& Fields();
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  TimePoint LastModifiedOn;
  std::string BuildSHA;
  TimePoint CompiledOn;
  TimePoint RunningSince;
};

// The build's metadata, made once per process; the error of decoding the
// embedded version information on the first call only.
Result<Metadata> GetMetadata();
Result<Version> CreateVersion();
// The version record as compact JSON, without a line feed.
Result<> WriteVersion(std::ostream& out);

using RunOperation = std::function<Result<>(const std::vector<std::string>& arguments)>;

// Runs the command line `arguments` (the program path first): the Version
// command (the record on standard output, which is then closed), help (the
// "help"/"h" command, -h/--help) and the version option (-v/--version), or
// else `run` with the positional arguments. An unknown option prints the usage
// on standard output and is the error returned; so is the error of the action.
Result<> Create(const RunOperation& run, const std::vector<std::string>& arguments);

}  // namespace fendrel::app
