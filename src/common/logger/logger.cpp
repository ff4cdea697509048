/*
 * Keeps the registry of named loggers and implements the logger behind the Log interface. A call
 * that passes the level check in Emit reaches Write, which takes the current settings and stream
 * under the logger's mutex, then builds and writes the record without holding it. Text lines go to
 * the stream, JSON records through the StructuredWriter in the settings. Reconfiguring builds a
 * new Settings object and swaps it in, so a record in progress keeps the one it started with.
 * Registry functions lock the registry first and a logger's mutex second.
 */
#include "common/logger/logger.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "base/stacktrace/stacktrace.hpp"
#include "common/logger/entity.hpp"
#include "common/logger/environment.hpp"
#include "common/logger/record_format.hpp"
#include "common/logger/rolling_file.hpp"
#include "common/logger/structured_writer.hpp"
#include "platform/paths.hpp"

namespace fendrel::logger {

// Holds one datum and one context: a later option of the same kind replaces the earlier one.
struct Attachments {
  std::optional<std::pair<std::string, nlohmann::json>> datum;
  Context context;
};

Option WithDatum(std::string key, nlohmann::json value) {
  return [key = std::move(key), value = std::move(value)](Attachments& a) {
    // Copied, not moved, so the same Option can be applied to several loggers.
    a.datum.emplace(key, value);
  };
}

Option WithContext(Context context) {
  return [context = std::move(context)](Attachments& a) { a.context = context; };
}

std::string DefaultFileName(const std::string& loggerName) {
  std::string base = ProcessName();
  if (loggerName != ProcessName()) {
    std::string name = loggerName;
    std::erase(name, ' ');
    base += "-" + name;
  }
  // With the folder "." the joined "./plugin.exe.log" is normalised to "plugin.exe.log".
  return platform::PathText(
      (platform::FilePath(ProcessFolder()) / platform::FilePath(base + ".log")).lexically_normal());
}

namespace {

// What a record is written with; replaced whole when the logger is reconfigured.
struct Settings {
  Config config;
  std::string hostName;
  entity::Service service;
  std::shared_ptr<StructuredWriter> json;
};

// The code that called a log operation is the first frame outside the logger.
bool IsLoggerFrame(std::string_view function) {
  // The namespace must come before the first '<': a caller's template that merely has a logger
  // type as an argument is not a logger frame. Without a '<', find gives npos, the largest value,
  // and the comparison still holds.
  const auto at = function.find("fendrel::logger::");
  return at != std::string_view::npos && at < function.find('<');
}

// The caller `depth` calls further out than the one that called the log
// operation, found by walking the stack (inlined calls count as calls); unknown
// when the walk cannot tell.
[[gnu::noinline]] Caller OuterCaller(int depth, std::string& storage) {
  std::vector<stacktrace::StackFrame> calls;
  for (const std::uintptr_t address : stacktrace::CaptureStack(0, 64)) {
    // One address can resolve to several frames when calls were inlined; all are added, so that
    // depth counts source-level calls.
    auto frames = stacktrace::ResolveFrames(address);
    calls.insert(calls.end(), frames.begin(), frames.end());
  }
  // Only the leading logger frames are skipped. With logger frames at 0 to 3, the calling code at
  // 4 and its own caller at 5, depth 1 gives frame 5.
  std::size_t i = 0;
  while (i < calls.size() && IsLoggerFrame(calls[i].function)) ++i;
  i += static_cast<std::size_t>(depth);
  if (i >= calls.size() || calls[i].file.empty()) return {};
  storage = std::move(calls[i].file);
  return {storage, static_cast<std::uint_least32_t>(calls[i].line)};
}

// mutex_ guards writer_ and settings_; a Settings object is not changed once it is stored there.
// attachments_ is read without the lock, which holds because With fills it before the copy is
// handed out.
class loggerImpl final : public Log {
 public:
  // `config` has its name, format and filler filled in.
  loggerImpl(Config config, std::string hostName) {
    std::lock_guard lock(mutex_);
    Configure(std::move(config), std::move(hostName));
  }

  void Reconfigure(Config config) {
    std::lock_guard lock(mutex_);
    // The host name found at creation is carried over, so an update neither looks it up again nor
    // applies a new Filler to it.
    Configure(std::move(config), settings_->hostName);
  }

  void LogEvent(const Context& ctx, const entity::Event& event,
                std::source_location where) override {
    auto [settings, writer] = Snapshot();
    const Timestamp now = Now();
    const Caller caller = CallerOf(where, 0, *settings);
    entity::Resource resource = ResourceFor(&ctx, {});
    Buffer out;
    if (settings->config.LogFormat == kJSONFormat) {
      // The JSON record gets the time of this call and a trimmed level; the caller's event is
      // const and stays untouched.
      entity::Event copy = event;
      copy.Date = now;
      copy.LogLevel = Trimmed(event.LogLevel);
      AppendJSONRecord(out, caller, copy, {settings->hostName}, settings->service, resource);
      settings->json->Write(WriterLevel::kInfo, {out.data(), out.size()}, now);
      return;
    }
    // In the text format the event keeps its own Date, and the whole content becomes the message
    // of one line. If it cannot be encoded, a description is written instead, so the record is not
    // lost.
    const entity::LogContent content{event, std::move(resource)};
    auto encoded = EncodeLogContent(content);
    const std::string message = encoded ? *std::move(encoded) : DescribeLogContent(content);
    AppendTextLine(out, now, settings->hostName, settings->config.ServiceName, {}, caller,
                   event.LogLevel, message);
    (void)writer->Write({out.data(), out.size()});
  }

  logger::LogLevel LogLevel() const override {
    std::lock_guard lock(mutex_);
    return Effective(settings_->config.LogLevel);
  }

  std::shared_ptr<WriteCloser> GetWriter() const override {
    std::lock_guard lock(mutex_);
    return writer_;
  }

  // Replaces writer_ only: settings_->json keeps the output it was built with. A later Update
  // chooses the stream anew from its configuration and drops this one.
  void SetWriter(std::shared_ptr<WriteCloser> stream) override {
    std::lock_guard lock(mutex_);
    if (writer_) (void)writer_->Close();
    writer_ = WithoutClose(std::move(stream));
  }

  fendrel::Result<> Sync() override { return Snapshot().first->json->Sync(); }

  std::shared_ptr<Log> With(const std::vector<Option>& options) const override {
    // The copy constructor is private, so std::make_shared could not call it. The copy shares the
    // current stream and settings, but a later Update of the registered logger does not change the
    // copy's settings or level.
    auto copy = std::shared_ptr<loggerImpl>(new loggerImpl(*this));
    for (const auto& option : options) option(copy->attachments_);
    return copy;
  }

 protected:
  void Write(const logger::LogLevel& level, const Call& call, const std::source_location& where,
             std::string_view message) override {
    auto [settings, writer] = Snapshot();
    const Timestamp now = Now();
    const Caller caller = CallerOf(where, call.depth, *settings);
    Buffer out;
    // A text line carries only the call's transaction id, which is empty for the calls that take a
    // context; attachments are not written.
    if (settings->config.LogFormat != kJSONFormat) {
      AppendTextLine(out, now, settings->hostName, settings->config.ServiceName, call.txn, caller,
                     level.name, message);
      (void)writer->Write({out.data(), out.size()});
      return;
    }
    const WriterLevel writerLevel = WriterLevelFor(level);
    // Checked before the event is built, to spare the work for a record the writer would not take.
    if (!settings->json->Enabled(writerLevel)) return;
    entity::Event event;
    event.Date = now;
    event.LogLevel = TrimmedName(level);
    event.Message = message;
    if (attachments_.datum) event.Data[attachments_.datum->first] = attachments_.datum->second;
    // A context passed with the call wins over the attached one, which serves the calls that give
    // a transaction id.
    const Context& ctx = call.ctx ? *call.ctx : attachments_.context;
    AppendJSONRecord(out, caller, event, {settings->hostName}, settings->service,
                     ResourceFor(&ctx, call.txn));
    settings->json->Write(writerLevel, {out.data(), out.size()}, now);
  }

 private:
  loggerImpl(const loggerImpl& other) : Log(), attachments_(other.attachments_) {
    std::lock_guard lock(other.mutex_);
    // Read under the other's lock, so not in the initialiser list.
    writer_ = other.writer_;      // NOLINT(cppcoreguidelines-prefer-member-initializer)
    settings_ = other.settings_;  // NOLINT(cppcoreguidelines-prefer-member-initializer)
    // The base class holds an atomic, which cannot be copied, so Log() starts at INFO and the
    // threshold is set again from the shared settings.
    SetThreshold(settings_->config.LogLevel);
  }

  static std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
  }

  Caller CallerOf(const std::source_location& where, int depth, const Settings& settings) {
    // The configured depth adds to the call's: 1 with a RelativeCallDepth of 2 gives 3, and a
    // negative setting counts as 0. At 0 the compile-time location is used and the costly stack
    // walk is avoided.
    const int extra = depth + std::max(0, settings.config.RelativeCallDepth);
    if (extra <= 0) return {where.file_name(), where.line()};
    // One string per thread, so threads do not overwrite each other's path; the next walk on the
    // same thread reuses it.
    thread_local std::string storage;
    return OuterCaller(extra, storage);
  }

  // Both pointers are taken under one lock, so they belong to the same configuration unless
  // SetWriter changed the stream, and they keep their objects alive while a record is written.
  std::pair<std::shared_ptr<const Settings>, std::shared_ptr<WriteCloser>> Snapshot() const {
    std::lock_guard lock(mutex_);
    return {settings_, writer_};
  }

  // Chooses the output and rebuilds what records are written with. Holds mutex_.
  void Configure(Config config, std::string hostName) {
    if (writer_) (void)writer_->Close();
    // Orders run from 1 to 4, so a default-constructed Destination, with order 0, becomes FILE.
    if (config.Destination.order < FILE.order || config.Destination.order > DISCARD.order) {
      config.Destination = FILE;
    }
    bool sample = false;
    std::shared_ptr<WriteCloser> jsonOutput;
    if (config.Destination == STDOUT || config.Destination == STDERR) {
      writer_ = WithoutClose(config.Destination == STDOUT ? StdoutWriter() : StderrWriter());
      jsonOutput = writer_;
      sample = true;
    } else if (config.Destination == FILE) {
      if (config.MaxSize <= 0) config.MaxSize = kDefaultMaxSizeMB;
      if (config.MaxBackups <= 0) config.MaxBackups = kDefaultMaxBackups;
      if (config.MaxAge <= 0) config.MaxAge = kDefaultMaxAgeDays;
      writer_ = std::make_shared<RollingFile>(RollingFileOptions{
          .fileName = config.FileName.empty() ? DefaultFileName(config.Name) : config.FileName,
          .maxSizeMB = config.MaxSize,
          .maxBackups = config.MaxBackups,
          .maxAgeDays = config.MaxAge,
          .clock = {},
      });
      jsonOutput = writer_;
    } else {
      // DISCARD and MEMORY end here. MEMORY shares order 2 with STDOUT but differs in value, so
      // the equality tests above do not match it. jsonOutput stays null.
      writer_ = DiscardWriter();
    }
    if (config.ServiceName.empty()) config.ServiceName = ProcessName();
    auto settings = std::make_shared<Settings>();
    settings->service = {config.ServiceName,       config.ServiceVersion, config.ServiceOwner,
                         config.BuildNumber,       config.CommitSHA,      config.BuildVersion,
                         config.CurrentEnvironment};
    settings->json = std::make_shared<StructuredWriter>(jsonOutput, config.LogLevel, sample);
    settings->hostName = std::move(hostName);
    // Moved last, because the service and the JSON writer above are built from config; the
    // threshold is then read from the stored copy.
    settings->config = std::move(config);
    SetThreshold(settings->config.LogLevel);
    settings_ = std::move(settings);
  }

  mutable std::mutex mutex_;
  std::shared_ptr<WriteCloser> writer_;
  std::shared_ptr<const Settings> settings_;
  Attachments attachments_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<loggerImpl>, std::less<>> loggers;
};

// Built on first use: the discarding logger is registered during static initialisation, possibly
// before other globals exist.
Registry& registry() {
  static Registry r;
  return r;
}

// Holds the registry's mutex.
LoggerResult CreateLocked(Registry& r, Config config) {
  if (config.LogFormat.empty()) config.LogFormat = kTextFormat;
  if (config.Name.empty()) config.Name = ProcessName();
  if (auto found = r.loggers.find(config.Name); found != r.loggers.end()) {
    // The error names the file this request asked for, which may differ from the one the
    // registered logger writes.
    const std::string file =
        config.FileName.empty() ? DefaultFileName(config.Name) : config.FileName;
    return {found->second,
            MakeError("LoggerAlreadyInitialized for name :: {} and File :: {}", config.Name, file)};
  }
  if (config.Filler.empty()) config.Filler = kDefaultFiller;
  std::string hostName = HostName(config.Filler);
  auto log = std::make_shared<loggerImpl>(config, std::move(hostName));
  r.loggers.emplace(config.Name, log);
  return {log, std::nullopt};
}

// The library's discarding logger exists from the start.
[[maybe_unused]] const bool kDiscardLoggerCreated = [] {
  Config config;
  config.Name = kDiscardLoggerName;
  config.Destination = DISCARD;
  return !Create(config).error.has_value();
}();

}  // namespace

LoggerResult Create(const Config& config) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return CreateLocked(r, config);
}

LoggerResult Update(const Config& config) {
  Config copy = config;
  // The registry files an unnamed logger under the process name, so the name must be filled in
  // before the lookup.
  if (copy.Name.empty()) copy.Name = ProcessName();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.loggers.find(copy.Name);
  if (found == r.loggers.end()) return CreateLocked(r, std::move(copy));
  // The same object is changed, so code that already holds this logger sees the new configuration.
  found->second->Reconfigure(std::move(copy));
  return {found->second, std::nullopt};
}

Result<std::shared_ptr<Log>> GetViaName(std::string_view name) {
  const std::string wanted = name.empty() ? ProcessName() : std::string(name);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.loggers.find(wanted); found != r.loggers.end()) return found->second;
  if (wanted != ProcessName()) {
    return Fail(MakeError("logger with Name: {} does not exist", wanted));
  }
  // Only the process's own logger is created on demand. The lookup and the creation share one
  // lock, so two first callers get the same logger.
  return CreateLocked(r, Config{}).log;
}

std::shared_ptr<Log> Get() {
  // The dereference holds because an empty name means the process name, which is created when
  // missing instead of giving an error.
  return *GetViaName({});
}

}  // namespace fendrel::logger
