#pragma once

// A log file that rolls over at a size limit. Rolled files are named after the
// file with the UTC time of the roll ("plugin-2025-12-09T12-08-15.123.log"); a
// background worker deletes the ones beyond the backup count or past the age
// limit and gzips the rest.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/writer.hpp"

namespace fendrel::logger {

using MillisecondClock = std::function<std::chrono::sys_time<std::chrono::milliseconds>()>;

struct RollingFileOptions {
  std::string fileName;    // host path of the live log file
  int maxSizeMB = 20;      // the file rolls before a write would take it past this many MiB
  int maxBackups = 5;      // rolled files kept, newest first
  int maxAgeDays = 30;     // rolled files older than this (by the time in their names) are deleted
  MillisecondClock clock;  // empty: the system clock
};

class RollingFile final : public WriteCloser {
 public:
  explicit RollingFile(RollingFileOptions options);
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Opens the file on first use (append mode, creating missing folders).
  Result<> Write(std::string_view bytes) override;
  // Closes the file and stops the background worker, abandoning a compression
  // in progress (the rolled file stays uncompressed for the next run).
  Result<> Close() override;
  Result<> Sync() override;
  // Blocks until the pruning and compression asked for so far are done.
  void WaitForMaintenance();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The name a file rolled at `time` gets.
std::string RolledFileName(const std::string& fileName,
                           std::chrono::sys_time<std::chrono::milliseconds> time);

}  // namespace fendrel::logger
