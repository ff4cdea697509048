#pragma once

// A handle on one Windows service, as the legacy-agent operations use it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "platform/service_control.hpp"

namespace fendrel::servicemanager {

struct ServiceManager {
  std::optional<platform::ServiceControl> service;
  std::string Name;
};

// Makes a reference to the service and queries its status once.
// "Failed to create service reference: %s error: %+v" when the reference
// cannot be made; "Unable to find %s Service" when the query fails (a service
// that is not installed).
Result<ServiceManager> OpenServiceManager(std::string_view name);

// Running or start-pending; false for every other state.
Result<bool> IsServiceRunning(const ServiceManager& manager);

// Asks for a start, without arguments and without waiting for it.
Result<> StartManagedService(const ServiceManager& manager);

// Sends the stop control and waits until the service reports stopped (polled
// every 50 ms, 30 s at most); whether it is stopped then, or the error of the
// stop request.
Result<bool> StopManagedService(const ServiceManager& manager);

void CloseServiceManager(ServiceManager& manager);

}  // namespace fendrel::servicemanager
