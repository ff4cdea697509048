/*
 * Brings the process from its argument list to one answered request. createInitialConfigLogger
 * must run before runPlugin, because it stores the log path that updateLogger reuses. runPlugin
 * then waits for the mutex, loads the status and configuration records, and hands control to the
 * handler, which reads the request from standard input and sends the answer. Start-up failures
 * leave through EndProcess with code 1 instead of returning an error.
 */
#include "plugin/entry/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/json/record.hpp"
#include "common/logger/logger.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "plugin/config/config.hpp"
#include "plugin/entry/service_init.hpp"
#include "plugin/handler/install_route.hpp"
#include "plugin/handler/listener.hpp"
#include "plugin/handler/move_route.hpp"
#include "plugin/handler/regenerate_route.hpp"
#include "plugin/handler/uninstall_route.hpp"
#include "plugin/utils/process_running.hpp"

namespace fendrel::entry {
namespace {

// The log path chosen by the first logger, kept for the configured one.
std::string& ChosenLogPath() {
  static std::string path;
  return path;
}

// Ends the process at once: what it wrote reaches its readers, the mutex is
// left for the system to free (as abandoned).
[[noreturn]] void EndProcess(int code) {
  std::cout.flush();
  std::fflush(stdout);
  // std::exit destroys statics but not the locals of the calling functions, so the guard in
  // runPlugin does not run on this path.
  std::exit(code);
}

[[noreturn]] void FailStart(std::string_view what, const Error& error) {
  fmt::print("{}: {:s}", what, error);
  EndProcess(1);
}

}  // namespace

std::pair<MutexHandle, std::optional<Error>> CreateMutex(const std::string& name) {
  return platform::NamedMutex::Create(name);
}

void ReleaseMutex(MutexHandle& handle) {
  handle.Release();
}

void CloseHandle(MutexHandle& handle) {
  handle.Close();
}

void createInitialConfigLogger() {
  const auto arguments = platform::ProcessArguments();
  const std::string program = arguments.empty() ? std::string() : arguments.front();
  std::error_code error;
  // With no program name FolderOf gives ".", so the default log folder becomes the current
  // directory.
  const auto folder = std::filesystem::absolute(platform::FilePath(FolderOf(program)), error);
  if (error) {
    logger::Get()->Fatal(kStartupTransaction, "",
                         "FendrelFilePathError: Retrieval of absolute file path failed for {}; "
                         "Error: {}",
                         program, error.message());
    EndProcess(1);
  }
  // With a second argument the log goes there, even when it is empty.
  ChosenLogPath() =
      arguments.size() >= 3 ? arguments[2] : platform::PathText(folder / kLogFileName);
  logger::Config config;
  config.FileName = ChosenLogPath();
  // In megabytes, as updateLogger fills the same field from maxLogFileSizeInMB; these limits hold
  // until the configuration has been read.
  config.MaxSize = 10;
  config.MaxBackups = 1;
  config.LogLevel = logger::INFO;
  config.ServiceName = kServiceName;
  config.Destination = logger::FILE;
  if (auto created = logger::Create(config); created.error) {
    FailStart("error while initializing a logger", *created.error);
  }
}

void updateLogger(const model::PluginConfig& pluginConfig) {
  logger::Config config;
  config.LogLevel = pluginConfig.logLevel;
  config.FileName = ChosenLogPath();
  config.MaxSize = static_cast<std::int32_t>(pluginConfig.maxLogFileSizeInMB);
  config.MaxBackups = pluginConfig.oldLogFileToKeep;
  config.ServiceName = kServiceName;
  config.Destination = logger::FILE;
  if (auto updated = logger::Update(config); updated.error) {
    FailStart("error while initializing a logger", *updated.error);
  }
}

Result<> runPlugin(const std::vector<std::string>&) {
  // Waited for before the files below are read, so a process that gets the mutex sees what the
  // previous owner wrote. The creation error is dropped, which is why the guard tests the handle
  // first.
  auto [mutex, ignored] = CreateMutex(kMutexName);
  // Acquired, abandoned by a dead owner or timed out: the start goes on.
  (void)mutex.Wait(kMutexWait);
  struct Guard {
    MutexHandle& handle;
    ~Guard() {
      if (!handle) return;
      // Closing a Windows mutex handle does not give up ownership, so the release has to come
      // first.
      ReleaseMutex(handle);
      CloseHandle(handle);
    }
  } guard{mutex};

  auto& serviceInit = GetServiceInit();
  serviceInit.SetupOsArgs(config::kConfigFileName, kLogFileName, platform::ProcessArguments(), 1,
                          2);
  const std::string configPath = serviceInit.GetConfigPath();
  // The status file sits beside the configuration file: a bare configuration name gives
  // "./fendrel_agent_plugin_status.json".
  const std::string statusPath = fmt::format("{}/{}", FolderOf(configPath), kStatusFileName);

  // Each record is loaded once: the process runs this once.
  if (auto status = config::ReadConfigFromStatusFile(statusPath); !status) {
    FailStart("error while reading config", status.error());
  }
  if (auto read = config::ReadConfigFromJSON(configPath); !read) {
    FailStart("error while reading config", read.error());
  }
  auto& records = config::Records();
  updateLogger(records.config);
  auto log = logger::Get();

  const std::vector<std::string> installers{"YUPASetup", "WIRASetup", "irsetup"};
  // Checked before the handler exists, so the request stays unread and the host gets exit code 1
  // with no response.
  if (utils::IsProcessRunningByName(installers)) {
    log->Error(kStartupTransaction, "Installation-In-Progress",
               "Brevik installation Process in progress");
    EndProcess(1);
  }
  log->Info(kStartupTransaction, "Starting {}", kServiceName);
  // GetHandler applies the request read timeout from the loaded configuration and keeps pointers
  // to the records, so the configuration must have been read by now.
  auto handler = handler::GetHandler({.installBrevik = handler::installBrevikHandler,
                                      .uninstallBrevik = handler::uninstallBrevikHandler,
                                      .regenerateRegID = handler::regenerateRegID,
                                      .forceRegenerateRegID = handler::forceRegenerateRegID,
                                      .moveAgent = handler::moveAgent});
  log->Info(kStartupTransaction, "Read Status Config from {} as : {}", kStatusFileName,
            json::DescribeRecord(records.status));
  // A route that fails still sends its failure answer and does not count as an error here. A
  // response that cannot be sent does, and it is logged while runPlugin still succeeds.
  if (auto answered = handler->StartProcess(); !answered) {
    log->Error(kStartupTransaction, "Response-Failure",
               "Error while sending response {:s}:", answered.error());
  }
  return {};
}

}  // namespace fendrel::entry
