/*
 * Filters log records by level and rate before they reach an output stream. A record must pass the
 * threshold, then the sampler if there is one, and is handed on unchanged.
 */
#include "common/logger/structured_writer.hpp"

namespace fendrel::logger {

WriterLevel WriterLevelFor(const LogLevel& level) {
  const LogLevel effective = Effective(level);
  if (effective == TRACE || effective == DEBUG) return WriterLevel::kDebug;
  if (effective == WARN) return WriterLevel::kWarn;
  if (effective == ERROR) return WriterLevel::kError;
  if (effective == FATAL) return WriterLevel::kHighest;
  return WriterLevel::kInfo;
}

bool Sampler::Admit(WriterLevel level, Timestamp now) {
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::lock_guard lock(mutex_);
  Counter& counter = counters_[static_cast<std::size_t>(level)];
  // A record from any other second, earlier or later, starts this level's count afresh.
  if (counter.second != second) counter = {second, 0};
  const std::uint64_t n = ++counter.count;
  // With both limits at 100, records 1 to 100 pass, then 200, 300 and so on. A zero thereafter_
  // would divide by zero past the first_ records.
  return n <= first_ || (n - first_) % thereafter_ == 0;
}

StructuredWriter::StructuredWriter(std::shared_ptr<WriteCloser> output, const LogLevel& threshold,
                                   bool sample)
    : output_(std::move(output)),
      threshold_(WriterLevelFor(threshold)),
      sampler_(sample ? std::make_unique<Sampler>() : nullptr) {}

void StructuredWriter::Write(WriterLevel level, std::string_view record, Timestamp now) {
  // This also catches a null output, and runs before the sampler so that records below the
  // threshold use up none of their level's quota.
  if (!Enabled(level)) return;
  if (sampler_ && !sampler_->Admit(level, now)) return;
  // Output failures are not the caller's concern: a log call never fails.
  (void)output_->Write(record);
}

Result<> StructuredWriter::Sync() {
  return output_ ? output_->Sync() : Result<>{};
}

}  // namespace fendrel::logger
