/*
 * Finds out whether the legacy agent's services run, with a wait before each attempt.
 * ProbeRunningController asks ProbeService about the desktop controller first, and the first
 * controller found running decides the edition, so the server one may not be asked at all. No
 * state is kept between calls, and a service handle opened in an attempt is closed in that same
 * attempt.
 */
#include "plugin/brevikmanager/service_probe.hpp"

#include <chrono>

#include "common/servicemanager/service_manager.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/readiness.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr int kProbeAttempts = 3;
constexpr auto kProbePause = std::chrono::seconds(5);

}  // namespace

bool ProbeService(logger::Log& log, std::string_view txn, std::string_view name,
                  std::string_view label, std::string_view subject) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // Runs before the first attempt too, so a service that has just been started gets time to come
    // up.
    PauseUntil(log, txn, fmt::format("before the check of {}", name), kProbePause,
               [&] { return ServiceRunningOrAbsent(name); });
    auto service = servicemanager::OpenServiceManager(name);
    if (!service) {
      log.Info(txn, "Unable to find {} service {}", label, service.error());
      continue;
    }
    const auto running = servicemanager::IsServiceRunning(*service);
    servicemanager::CloseServiceManager(*service);
    // A failed query and a stopped service lead to the same log line and the next attempt.
    if (running && *running) {
      log.Info(txn, "{} is running", subject);
      return true;
    }
    log.Info(txn, "{} is not running", subject);
  }
  return false;
}

std::string ProbeRunningController(logger::Log& log, std::string_view txn) {
  const struct {
    const char* service;
    const char* subject;
    const char* edition;
  } controllers[] = {
      {kControllerDesktop, "Controller Service PEXOYUPACTL", model::kDesktopEdition},
      {kControllerServer, "Controller Service PEXOWIRACTL", model::kServerEdition},
  };
  for (const auto& controller : controllers) {
    if (ProbeService(log, txn, controller.service, controller.service, controller.subject)) {
      return controller.edition;
    }
  }
  return {};
}

}  // namespace fendrel::brevikmanager
