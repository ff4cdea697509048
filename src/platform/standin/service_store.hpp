#pragma once

// The stand-in machine's service control manager (document "services"): each
// service's state and its two failure switches, with the image path kept where
// Windows keeps it, in HKLM\SYSTEM\CurrentControlSet\Services\<name>. Names are
// matched without letter case. Starting and stopping change the recorded state
// the way the real manager answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::standin {

struct ServiceRecord {
  std::string name;
  std::string image_path;
  platform::ServiceState state = platform::ServiceState::kStopped;
  // A start is refused (ERROR_SERVICE_REQUEST_TIMEOUT).
  bool start_fails = false;
  // A stop leaves the service stop-pending for good.
  bool stop_hangs = false;
};

std::optional<platform::ServiceState> ParseServiceState(std::string_view text);

Result<std::optional<ServiceRecord>> FindService(Documents& documents, std::string_view name);
Result<std::vector<ServiceRecord>> ListServices(Documents& documents);
// Adds the service, or replaces the image path and state of one of that name.
Result<> PutService(Documents& documents, const ServiceRecord& service);
// Changes a recorded service; ERROR_SERVICE_DOES_NOT_EXIST when there is none.
Result<> UpdateService(Documents& documents, std::string_view name,
                       const std::function<void(ServiceRecord&)>& change);
// False when there was no such service.
Result<bool> DeleteService(Documents& documents, std::string_view name);

// The manager's answers to a start and a stop control.
Result<> StartService(Documents& documents, std::string_view name);
Result<> StopService(Documents& documents, std::string_view name);

}  // namespace fendrel::standin
