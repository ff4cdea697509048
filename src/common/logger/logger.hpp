#pragma once

// The logger. Loggers live in a process-wide registry by name; the process's
// own logger is taken with Get(). Every log call names a transaction id; Error
// and Fatal also take a code written before the message. Formats are {fmt}
// formats checked at compile time; the call's file and line are recorded.
//
//   auto log = logger::Get();
//   log->Info(txn, "Downloading {} to {}", url, path);
//   log->Error(txn, "Request-Error", "Route handle error {:+}", err);
//
// A record below the logger's level costs one comparison: nothing is formatted.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/error.hpp"
#include "common/logger/config.hpp"
#include "common/logger/context.hpp"
#include "common/logger/level.hpp"
#include "common/logger/writer.hpp"

namespace fendrel::logger {

namespace entity {
struct Event;
}

// A format string together with the place of the call that passed it.
template <typename... Args>
struct BasicFormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatAt(const S& text,  // NOLINT(google-explicit-constructor)
                          std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  BasicFormatAt(fmt::basic_runtime<char> text,  // NOLINT(google-explicit-constructor)
                std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};
template <typename... Args>
using FormatAt = BasicFormatAt<std::type_identity_t<Args>...>;

// What With attaches to a copy of a logger: a datum (a key and a value) written
// into JSON records, and a request context.
struct Attachments;
using Option = std::function<void(Attachments&)>;
Option WithDatum(std::string key, nlohmann::json value);
Option WithContext(Context context);

class Log {
 public:
  virtual ~Log() = default;

  template <typename... Args>
  void Trace(std::string_view txn, FormatAt<Args...> format, Args&&... args) {
    Emit(TRACE, {txn, nullptr, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(std::string_view txn, FormatAt<Args...> format, Args&&... args) {
    Emit(DEBUG, {txn, nullptr, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(std::string_view txn, FormatAt<Args...> format, Args&&... args) {
    Emit(INFO, {txn, nullptr, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(std::string_view txn, FormatAt<Args...> format, Args&&... args) {
    Emit(WARN, {txn, nullptr, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(std::string_view txn, std::string_view code, FormatAt<Args...> format,
             Args&&... args) {
    Emit(ERROR, {txn, nullptr, 0, code, true}, format, std::forward<Args>(args)...);
  }
  // Writes the record only: the process goes on.
  template <typename... Args>
  void Fatal(std::string_view txn, std::string_view code, FormatAt<Args...> format,
             Args&&... args) {
    Emit(FATAL, {txn, nullptr, 0, code, true}, format, std::forward<Args>(args)...);
  }

  // The same with a request context in place of the transaction id.
  template <typename... Args>
  void TraceC(const Context& ctx, FormatAt<Args...> format, Args&&... args) {
    Emit(TRACE, {{}, &ctx, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void DebugC(const Context& ctx, FormatAt<Args...> format, Args&&... args) {
    Emit(DEBUG, {{}, &ctx, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void InfoC(const Context& ctx, FormatAt<Args...> format, Args&&... args) {
    Emit(INFO, {{}, &ctx, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void WarnC(const Context& ctx, FormatAt<Args...> format, Args&&... args) {
    Emit(WARN, {{}, &ctx, 0, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void ErrorC(const Context& ctx, std::string_view code, FormatAt<Args...> format, Args&&... args) {
    Emit(ERROR, {{}, &ctx, 0, code, true}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void FatalC(const Context& ctx, std::string_view code, FormatAt<Args...> format, Args&&... args) {
    Emit(FATAL, {{}, &ctx, 0, code, true}, format, std::forward<Args>(args)...);
  }

  // The same, reporting the caller `depth` calls further out than the code that
  // called the log operation.
  template <typename... Args>
  void TraceWithLevel(std::string_view txn, int depth, FormatAt<Args...> format, Args&&... args) {
    Emit(TRACE, {txn, nullptr, depth, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void DebugWithLevel(std::string_view txn, int depth, FormatAt<Args...> format, Args&&... args) {
    Emit(DEBUG, {txn, nullptr, depth, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void InfoWithLevel(std::string_view txn, int depth, FormatAt<Args...> format, Args&&... args) {
    Emit(INFO, {txn, nullptr, depth, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void WarnWithLevel(std::string_view txn, int depth, FormatAt<Args...> format, Args&&... args) {
    Emit(WARN, {txn, nullptr, depth, {}, false}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void ErrorWithLevel(std::string_view txn, int depth, std::string_view code,
                      FormatAt<Args...> format, Args&&... args) {
    Emit(ERROR, {txn, nullptr, depth, code, true}, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void FatalWithLevel(std::string_view txn, int depth, std::string_view code,
                      FormatAt<Args...> format, Args&&... args) {
    Emit(FATAL, {txn, nullptr, depth, code, true}, format, std::forward<Args>(args)...);
  }

  // Writes an event record as it is, whatever the level.
  virtual void LogEvent(const Context& ctx, const entity::Event& event,
                        std::source_location where = std::source_location::current()) = 0;
  // The level records are filtered by; INFO when the configuration names none.
  virtual logger::LogLevel LogLevel() const = 0;
  // The stream text records are written to.
  virtual std::shared_ptr<WriteCloser> GetWriter() const = 0;
  // Closes the current stream and writes text records to `stream` from now on;
  // the logger never closes `stream`.
  virtual void SetWriter(std::shared_ptr<WriteCloser> stream) = 0;
  // Flushes the output of JSON records.
  virtual fendrel::Result<> Sync() = 0;
  // A copy of this logger with the options applied; the copy is not registered.
  virtual std::shared_ptr<Log> With(const std::vector<Option>& options) const = 0;

 protected:
  struct Call {
    std::string_view txn;
    const Context* ctx;
    int depth;
    std::string_view code;
    bool coded;
  };

  // Writes one record that passed the level check.
  virtual void Write(const logger::LogLevel& level, const Call& call,
                     const std::source_location& where, std::string_view message) = 0;

  void SetThreshold(const logger::LogLevel& level) {
    threshold_.store(Effective(level).order, std::memory_order_relaxed);
  }

 private:
  template <typename... Args>
  // The arguments are only formatted, never consumed: nothing to forward.
  void Emit(const logger::LogLevel& level, const Call& call, const BasicFormatAt<Args...>& format,
            Args&&... args) {  // NOLINT(cppcoreguidelines-missing-std-forward)
    if (level.order > threshold_.load(std::memory_order_relaxed)) return;
    fmt::memory_buffer message;
    if (call.coded) {
      message.append(call.code.data(), call.code.data() + call.code.size());
      message.push_back(' ');
    }
    const fmt::string_view text(format.format);
    const std::size_t prefix = message.size();
    try {
      fmt::vformat_to(fmt::appender(message), text, fmt::make_format_args(args...));
    } catch (const fmt::format_error& e) {
      // Only a run-time format can be wrong; a log call never fails.
      message.resize(prefix);
      message.append(text.begin(), text.end());
      fmt::format_to(fmt::appender(message), " !(bad format: {})", e.what());
    }
    Write(level, call, format.location, {message.data(), message.size()});
  }

  std::atomic<int> threshold_{INFO.order};
};

// What Create and Update give: the logger, and an error when the call failed.
struct LoggerResult {
  std::shared_ptr<Log> log;
  std::optional<fendrel::Error> error;
};

// Registers a new logger. A name that is taken gives the registered logger,
// unchanged, and the error "LoggerAlreadyInitialized for name :: ... and File :: ...".
LoggerResult Create(const Config& config);
// Reconfigures the registered logger in place (creates it when there is none).
LoggerResult Update(const Config& config);
// The logger of the process name, created with the defaults when there is none.
std::shared_ptr<Log> Get();
// The logger registered under `name` (empty: the process name).
Result<std::shared_ptr<Log>> GetViaName(std::string_view name);

inline constexpr std::string_view kDiscardLoggerName = "Discard-Logger";

}  // namespace fendrel::logger
