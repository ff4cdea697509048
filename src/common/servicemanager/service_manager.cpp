/*
 * Opens, queries, starts and stops one Windows service through the ServiceControl held in a
 * ServiceManager. OpenServiceManager comes first; the query, start and stop operations fetch the
 * control through Reference, so after CloseServiceManager they return an error instead of touching
 * an empty optional.
 */
#include "common/servicemanager/service_manager.hpp"

namespace fendrel::servicemanager {
namespace {

using platform::ServiceState;

// The pointer leads into the manager's own optional, so it is good only until the manager is
// closed, moved or destroyed.
Result<const platform::ServiceControl*> Reference(const ServiceManager& manager) {
  if (!manager.service) return Fail(MakeError("service {} is closed", manager.Name));
  return &*manager.service;
}

}  // namespace

Result<ServiceManager> OpenServiceManager(std::string_view name) {
  auto service = platform::ServiceControl::Connect(name);
  if (!service) {
    return Fail(WrapError(service.error(), "Failed to create service reference: {} error: {:+}",
                          name, service.error()));
  }
  if (!service->QueryState()) return Fail(MakeError("Unable to find {} Service", name));
  return ServiceManager{*std::move(service), std::string(name)};
}

Result<bool> IsServiceRunning(const ServiceManager& manager) {
  auto service = Reference(manager);
  if (!service) return Fail(service.error());
  auto state = (*service)->QueryState();
  if (!state) return Fail(state.error());
  return *state == ServiceState::kRunning || *state == ServiceState::kStartPending;
}

Result<> StartManagedService(const ServiceManager& manager) {
  auto service = Reference(manager);
  if (!service) return Fail(service.error());
  return (*service)->Start();
}

Result<bool> StopManagedService(const ServiceManager& manager) {
  auto service = Reference(manager);
  if (!service) return Fail(service.error());
  auto state = (*service)->StopAndWait();
  if (!state) return Fail(state.error());
  // False means the wait ended with the service in some other state, which is not reported as an
  // error.
  return *state == ServiceState::kStopped;
}

void CloseServiceManager(ServiceManager& manager) {
  // Name stays for the error text of later calls, and closing twice does nothing more.
  manager.service.reset();
}

}  // namespace fendrel::servicemanager
