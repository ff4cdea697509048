/*
 * Spends or shortens the pauses around the legacy agent's stops and starts, and supplies
 * conditions to wait for. With WaitUntilReady off, PauseUntil and ServicePassPause sleep the full
 * bound and the condition is not called at all. With it on, PauseUntil polls the condition up to
 * the bound and logs the outcome without returning it, so callers must check the result
 * themselves.
 */
#include "plugin/brevikmanager/readiness.hpp"

#include "common/servicemanager/service_manager.hpp"
#include "platform/registry.hpp"
#include "platform/sleep.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/process_running.hpp"

namespace fendrel::brevikmanager {

bool WaitsUntilReady() {
  return config::Records().config.WaitUntilReady;
}

void PauseUntil(logger::Log& log, std::string_view txn, std::string_view what,
                std::chrono::milliseconds bound, const std::function<bool()>& ready) {
  if (!WaitsUntilReady()) {
    platform::Sleep(bound);
    return;
  }
  const auto waited = platform::WaitUntil(ready, bound);
  const double seconds = static_cast<double>(waited.took.count()) / 1000;
  if (waited.ready) {
    log.Debug(txn, "{}: ready after {:.1f} s", what, seconds);
  } else {
    log.Debug(txn, "{}: not ready after {:.1f} s", what, seconds);
  }
}

void ServicePassPause(std::chrono::milliseconds bound) {
  if (!WaitsUntilReady()) platform::Sleep(bound);
}

bool ServiceExists(std::string_view name) {
  auto service = servicemanager::OpenServiceManager(name);
  if (!service) return false;
  servicemanager::CloseServiceManager(*service);
  return true;
}

bool ServiceRunningOrAbsent(std::string_view name) {
  auto service = servicemanager::OpenServiceManager(name);
  if (!service) return true;
  const auto running = servicemanager::IsServiceRunning(*service);
  servicemanager::CloseServiceManager(*service);
  // A status query that fails counts as not running.
  return running && *running;
}

bool AnyProcessRunning(std::span<const std::string> names) {
  return utils::IsProcessRunningByName(names);
}

bool RegIdPresent() {
  auto key =
      platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                  platform::RegistryAccess::kRead, platform::RegistryView::k32);
  if (!key) return false;
  auto regID = key->GetString("REGID");
  // An empty REGID counts as absent, because a regeneration clears the value to "" and does not
  // delete it.
  return regID && !regID->empty();
}

}  // namespace fendrel::brevikmanager
