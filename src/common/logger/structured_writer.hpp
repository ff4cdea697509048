#pragma once

// The writer of JSON records: routes each record by its level against its own
// threshold and, on the console, samples so that a burst cannot flood it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/logger/environment.hpp"
#include "common/logger/level.hpp"
#include "common/logger/writer.hpp"

namespace fendrel::logger {

// The structured writer's own levels; kHighest is the highest that does not stop
// the process.
enum class WriterLevel { kDebug, kInfo, kWarn, kError, kHighest };

// TRACE and DEBUG go at debug, INFO at info, WARN at warn, ERROR at error, FATAL
// at the highest level; OFF and an unnamed level at info.
WriterLevel WriterLevelFor(const LogLevel& level);

// Within each second, after the first `first` records of one level only every
// `thereafter`th is admitted.
class Sampler {
 public:
  explicit Sampler(std::uint64_t first = 100, std::uint64_t thereafter = 100)
      : first_(first), thereafter_(thereafter) {}
  bool Admit(WriterLevel level, Timestamp now);

 private:
  struct Counter {
    std::int64_t second = 0;
    std::uint64_t count = 0;
  };
  std::mutex mutex_;
  std::uint64_t first_;
  std::uint64_t thereafter_;
  std::array<Counter, 5> counters_{};
};

class StructuredWriter {
 public:
  // A null output writes nothing; `sample` turns the sampler on.
  StructuredWriter(std::shared_ptr<WriteCloser> output, const LogLevel& threshold, bool sample);

  bool Enabled(WriterLevel level) const { return output_ && level >= threshold_; }
  void Write(WriterLevel level, std::string_view record, Timestamp now);
  Result<> Sync();

 private:
  std::shared_ptr<WriteCloser> output_;
  WriterLevel threshold_;
  std::unique_ptr<Sampler> sampler_;
};

}  // namespace fendrel::logger
