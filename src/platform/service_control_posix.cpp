// The stand-in machine's service control manager.

#include "platform/service_control.hpp"

#include "platform/sleep.hpp"
#include "platform/standin/service_store.hpp"
#include "platform/system_error.hpp"

namespace fendrel::platform {

struct ServiceControl::Handle {
  // Without a stand-in machine no service is installed.
  std::optional<standin::Machine> machine;
};

namespace {

// Shared by a missing machine and an unknown service, so callers cannot tell the two apart.
Error NotInstalled() {
  return MakeSystemError(kErrorServiceDoesNotExist);
}

}  // namespace

ServiceControl::ServiceControl(std::string name, std::unique_ptr<Handle> handle)
    : name_(std::move(name)), handle_(std::move(handle)) {}
ServiceControl::ServiceControl(ServiceControl&&) noexcept = default;
ServiceControl& ServiceControl::operator=(ServiceControl&&) noexcept = default;
ServiceControl::~ServiceControl() = default;

Result<ServiceControl> ServiceControl::Connect(std::string_view name) {
  auto handle = std::make_unique<Handle>();
  // A failure here is not reported: machine stays empty, and the first query, start or stop gives
  // ERROR_SERVICE_DOES_NOT_EXIST.
  if (auto machine = standin::Machine::FromEnvironment()) handle->machine = *std::move(machine);
  return ServiceControl(std::string(name), std::move(handle));
}

Result<ServiceState> ServiceControl::QueryState() const {
  if (!handle_ || !handle_->machine) return Fail(NotInstalled());
  // Only a placeholder; it is returned only after the callback has replaced it with the service's
  // state.
  ServiceState state = ServiceState::kStopped;
  auto read = handle_->machine->Read([&](standin::Documents& documents) -> Result<> {
    auto service = standin::FindService(documents, name_);
    if (!service) return Fail(service.error());
    if (!*service) return Fail(NotInstalled());
    state = (*service)->state;
    return {};
  });
  if (!read) return Fail(read.error());
  return state;
}

Result<> ServiceControl::Start() const {
  if (!handle_ || !handle_->machine) return Fail(NotInstalled());
  return handle_->machine->Change(
      [&](standin::Documents& documents) { return standin::StartService(documents, name_); });
}

// Sends the stop in one Change, then looks at the state in separate reads, so the documents are
// not held during the waits.
Result<ServiceState> ServiceControl::StopAndWait() const {
  if (!handle_ || !handle_->machine) return Fail(NotInstalled());
  auto stopped = handle_->machine->Change(
      [&](standin::Documents& documents) { return standin::StopService(documents, name_); });
  if (!stopped) return Fail(stopped.error());
  auto state = QueryState();
  // The state is read once before the loop, so a service that is already stopped costs no wait. A
  // failed query ends the loop and is returned as the error. Running out of polls is no error: the
  // result then holds the last state, such as kStopPending, and the caller must compare it with
  // kStopped.
  for (int poll = 0; state && *state != ServiceState::kStopped && poll < kStopPolls; ++poll) {
    Sleep(std::chrono::milliseconds(kStopPollMilliseconds));
    state = QueryState();
  }
  return state;
}

void ServiceControl::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
