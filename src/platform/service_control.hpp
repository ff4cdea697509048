#pragma once

// The Windows service control manager, one service at a time.

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

// The states a service reports, numbered as Windows numbers them.
enum class ServiceState {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

std::string_view ServiceStateName(ServiceState state);

// How long StopAndWait polls before it gives up: 600 polls 50 ms apart, 30
// seconds in all (each poll is a fixed wait, so the stand-in's wait scale
// shortens it).
inline constexpr int kStopPolls = 600;
inline constexpr int kStopPollMilliseconds = 50;

// A reference to one service by name. Making it only connects to the service
// control manager; whether the service is installed shows at the first query.
class ServiceControl {
 public:
  // Connects for `name`; fails only when the manager cannot be reached.
  static Result<ServiceControl> Connect(std::string_view name);

  ServiceControl(ServiceControl&&) noexcept;
  ServiceControl& operator=(ServiceControl&&) noexcept;
  ~ServiceControl();

  const std::string& name() const { return name_; }

  // The current state; ERROR_SERVICE_DOES_NOT_EXIST (1060) for a service that
  // is not installed.
  Result<ServiceState> QueryState() const;
  // Asks the manager to start the service, without arguments and without
  // waiting for it to run.
  Result<> Start() const;
  // Sends the stop control, then polls the state every 50 ms until it reports
  // stopped or kStopPolls polls have passed; gives the last state seen.
  Result<ServiceState> StopAndWait() const;
  // Drops the reference; also done on destruction.
  void Close();

  struct Handle;

 private:
  ServiceControl(std::string name, std::unique_ptr<Handle> handle);

  std::string name_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace fendrel::platform
