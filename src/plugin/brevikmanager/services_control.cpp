/*
 * Stops and starts the legacy agent's services and ends its processes, by the names in the
 * configuration. The service functions take one name at a time: open it, query it, act, close the
 * handle, and go on to the next name after a failure. For a full stop, services go first and
 * processes are killed afterwards. Programs run from here share the time limit read in RunBounded.
 */
#include "plugin/brevikmanager/services_control.hpp"

#include <chrono>
#include <vector>

#include "common/servicemanager/service_manager.hpp"
#include "platform/process.hpp"
#include "platform/sleep.hpp"
#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/readiness.hpp"
#include "plugin/config/config.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/process_running.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr auto kServicePause = std::chrono::seconds(2);
constexpr auto kBetweenKillPasses = std::chrono::seconds(10);

// Keeps the order of the lists and any name that appears twice. The pointers must not be null.
std::vector<std::string> Joined(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  return all;
}

// The vault service comes last, both in stopping and in starting. Even an empty list therefore
// yields one name.
std::vector<std::string> WithPasswordVault(std::span<const std::string> services) {
  std::vector<std::string> names(services.begin(), services.end());
  names.emplace_back(kPasswordVaultService);
  return names;
}

}  // namespace

void stopKillServicesAndProcessess(const model::PluginConfig& config, logger::Log& log,
                                   std::string_view txn) {
  // Services must be stopped before the kill: the service manager can treat a killed service
  // process as a crash and restart it.
  stopAllServices(config, log, txn);
  killAllProcesses(config, log, txn);
}

// Takes the lists of both editions, so no edition has to be known. Services that cannot be opened
// are logged and skipped.
void stopAllServices(const model::PluginConfig& config, logger::Log& log, std::string_view txn) {
  stopServices(log, txn,
               Joined({&config.LegacyServices, &config.LegacyDesktopServices,
                       &config.LegacyServerServices}));
}

void stopServices(logger::Log& log, std::string_view txn, std::span<const std::string> services) {
  for (const std::string& name : WithPasswordVault(services)) {
    ServicePassPause(kServicePause);
    log.Debug(txn, "Stopping service {}", name);
    auto manager = servicemanager::OpenServiceManager(name);
    if (!manager) {
      log.Error(txn, "ErrFailedToStopService", "StopService: Failed to open service manager {}",
                manager.error());
      continue;
    }
    auto running = servicemanager::IsServiceRunning(*manager);
    if (!running) {
      log.Error(txn, "ErrFailedToStopService", "StopService: Failed to Find {} service Status {}",
                name, running.error());
    } else if (*running) {
      auto stopped = servicemanager::StopManagedService(*manager);
      if (!stopped || !*stopped) {
        // A stop can fail with an error or simply answer false; in the second case there is no
        // error to print, and an empty optional is logged.
        log.Error(txn, "ErrFailedToStopService", "StopService: Failed to stop {} service {}", name,
                  stopped ? std::optional<Error>() : std::optional<Error>(stopped.error()));
      }
      // Reported only for a service that was found running, whether or not its stop succeeded.
      platform::ReachedStep(model::step::kStopping);
    }
    servicemanager::CloseServiceManager(*manager);
  }
}

// Succeeds once a single service could be opened and queried, even if starting it then failed.
// With four names of which one can be queried, the result is success; with none, it is an error.
Result<> startServices(logger::Log& log, std::string_view txn,
                       std::span<const std::string> services) {
  bool reached = false;
  for (const std::string& name : WithPasswordVault(services)) {
    ServicePassPause(kServicePause);
    log.Debug(txn, "Starting service {}", name);
    auto manager = servicemanager::OpenServiceManager(name);
    if (!manager) {
      log.Error(txn, "ErrFailedToStartService", "StartService: Failed to open service manager {}",
                manager.error());
      continue;
    }
    auto running = servicemanager::IsServiceRunning(*manager);
    if (!running) {
      log.Error(txn, "ErrFailedToStartService", "StartService: Failed to Find {} service Status {}",
                name, running.error());
    } else {
      reached = true;
      if (!*running) {
        if (auto started = servicemanager::StartManagedService(*manager); !started) {
          log.Error(txn, "ErrFailedToStartService", "StartService: Failed to start {} service {}",
                    name, started.error());
        }
      }
    }
    servicemanager::CloseServiceManager(*manager);
  }
  if (!reached) return Fail(MakeError("Unable to start legacy services"));
  return {};
}

bool AllServicesRunning(std::span<const std::string> services) {
  for (const std::string& name : WithPasswordVault(services)) {
    auto manager = servicemanager::OpenServiceManager(name);
    // A service that cannot be opened or queried does not count against the result; only one known
    // to be stopped gives false.
    if (!manager) continue;
    auto running = servicemanager::IsServiceRunning(*manager);
    servicemanager::CloseServiceManager(*manager);
    if (running && !*running) return false;
  }
  return true;
}

void killAllProcesses(const model::PluginConfig& config, logger::Log& log, std::string_view txn) {
  const auto names = Joined(
      {&config.LegacyProcesses, &config.LegacyDesktopProcesses, &config.LegacyServerProcesses});
  killProcessess(log, txn, names);
  // The second pass catches processes that survived the first or were started again meanwhile. It
  // does nothing for names no longer running.
  PauseUntil(log, txn, "between the kill passes", kBetweenKillPasses,
             [&] { return !AnyProcessRunning(names); });
  killProcessess(log, txn, names);
}

void killProcessess(logger::Log& log, std::string_view txn, std::span<const std::string> names) {
  for (const std::string& name : names) {
    // Without this test both kill programs would run for every configured name, present or not.
    if (!utils::IsProcessRunningByName(std::span(&name, 1))) continue;
    if (auto killed = killProcessByName(name); !killed) {
      log.Error(txn, "ErrFailedToKillProcess", "KillPRocess: Failed to kill process {} error: {}",
                name, killed.error());
    }
  }
}

// The /T switch ends child processes as well, and /F does so by force. Neither program's result is
// passed on, so a caller learns the effect only by looking for the process again.
Result<> killProcessByName(std::string_view name) {
  (void)RunBounded({"taskkill", "/im", std::string(name), "/T", "/F"}, false);
  (void)RunBounded({utils::VOVARUDirLocation() + "\\PEXOKill.exe"}, false);
  return {};
}

// A setting of 90 gives a limit of 90,000 milliseconds; zero or less means no limit. The exit code
// is left to the caller to judge, as RunToEnd does.
Result<platform::ProgramResult> RunBounded(const std::vector<std::string>& command,
                                           bool capture_output) {
  const std::int32_t seconds = config::Records().config.ChildProgramTimeoutInSeconds;
  return platform::RunProgram(command, capture_output,
                              seconds > 0 ? std::chrono::milliseconds(std::chrono::seconds(seconds))
                                          : platform::kNoTimeLimit);
}

}  // namespace fendrel::brevikmanager
