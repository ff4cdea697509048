// The Windows service control manager.

#include <chrono>

#include "platform/service_control.hpp"
#include "platform/sleep.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

// Holds the manager connection for the life of the ServiceControl, and the name widened once for
// the repeated opens. Service handles are not kept here.
struct ServiceControl::Handle {
  SC_HANDLE manager = nullptr;
  std::wstring name;
  ~Handle() {
    if (manager != nullptr) CloseServiceHandle(manager);
  }
};

namespace {

// The service opened for one request: a handle per call keeps a service that
// was removed in between from answering for the old one.
class OpenedService {
 public:
  // access should name just the rights the request needs. A failed open leaves service_ null, so
  // callers check get() first and read the last error at once, before another system call can
  // replace it.
  OpenedService(SC_HANDLE manager, const std::wstring& name, DWORD access)
      : service_(OpenServiceW(manager, name.c_str(), access)) {}
  ~OpenedService() {
    if (service_ != nullptr) CloseServiceHandle(service_);
  }
  // A copy would close the same handle a second time.
  OpenedService(const OpenedService&) = delete;
  OpenedService& operator=(const OpenedService&) = delete;
  SC_HANDLE get() const { return service_; }

 private:
  SC_HANDLE service_;
};

Result<ServiceState> Query(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return Fail(win::LastError());
  // The cast works because ServiceState uses Windows' numbers: 4 becomes kRunning.
  return static_cast<ServiceState>(status.dwCurrentState);
}

}  // namespace

ServiceControl::ServiceControl(std::string name, std::unique_ptr<Handle> handle)
    : name_(std::move(name)), handle_(std::move(handle)) {}
ServiceControl::ServiceControl(ServiceControl&&) noexcept = default;
ServiceControl& ServiceControl::operator=(ServiceControl&&) noexcept = default;
ServiceControl::~ServiceControl() = default;

Result<ServiceControl> ServiceControl::Connect(std::string_view name) {
  auto handle = std::make_unique<Handle>();
  // The two nulls select the local machine and its active service database. The connect right is
  // enough here, since rights to a service are asked for when it is opened.
  handle->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (handle->manager == nullptr) return Fail(win::LastError());
  handle->name = win::Widen(name);
  return ServiceControl(std::string(name), std::move(handle));
}

Result<ServiceState> ServiceControl::QueryState() const {
  OpenedService service(handle_->manager, handle_->name, SERVICE_QUERY_STATUS);
  if (service.get() == nullptr) return Fail(win::LastError());
  return Query(service.get());
}

Result<> ServiceControl::Start() const {
  OpenedService service(handle_->manager, handle_->name, SERVICE_START);
  if (service.get() == nullptr) return Fail(win::LastError());
  if (!StartServiceW(service.get(), 0, nullptr)) return Fail(win::LastError());
  return {};
}

Result<ServiceState> ServiceControl::StopAndWait() const {
  // One handle serves the stop and all the polls, so it needs both rights from the start.
  OpenedService service(handle_->manager, handle_->name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service.get() == nullptr) return Fail(win::LastError());
  SERVICE_STATUS status{};
  // Windows refuses the stop control for a service that is not running, so such a service gives an
  // error here and not kStopped. The status filled in is ignored; the state is queried afresh
  // below.
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return Fail(win::LastError());
  auto state = Query(service.get());
  // Ends on stopped, on a failed query or after kStopPolls waits; in the last case the state
  // returned is not kStopped.
  for (int poll = 0; poll < kStopPolls && state && *state != ServiceState::kStopped; ++poll) {
    Sleep(std::chrono::milliseconds(kStopPollMilliseconds));
    state = Query(service.get());
  }
  return state;
}

void ServiceControl::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
