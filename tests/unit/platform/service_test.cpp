// Services on the stand-in machine, through the service-manager operations
// the legacy-agent passes use.

#include <gtest/gtest.h>

#include "common/servicemanager/service_manager.hpp"
#include "platform/sleep.hpp"
#include "platform/standin/service_store.hpp"
#include "platform/system_error.hpp"
#include "support/machine.hpp"

namespace fendrel::servicemanager {
namespace {

using platform::ServiceState;

// Drives the start, stop and running checks of the service manager against services installed on a
// temporary machine in a chosen state. After each operation the state is read back over a
// connection of its own, so that the outcome does not rest on what the manager answered; a query
// that fails reads as stopped. The fixture's hook takes the place of real sleeping and collects
// the waits, which lets a stop that hangs be tested at once and its polls be counted.
ServiceState StateOf(const std::string& name) {
  auto service = platform::ServiceControl::Connect(name);
  return service->QueryState().value_or(ServiceState::kStopped);
}

// Records the fixed waits instead of sleeping.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook holds a pointer to this fixture, so TearDown has to take it out before the fixture
    // goes away.
    platform::testing::SetSleepHook([this](std::chrono::milliseconds d) { waits.push_back(d); });
  }
  void TearDown() override { platform::testing::SetSleepHook(nullptr); }
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(ServiceTest, EveryStateStartsAndStopsAsTheManagerAnswers) {
  test::StandInMachine machine("services");
  // Only running and start-pending count as running; a paused service does not, though starting it
  // is refused as already running.
  struct Row {
    ServiceState state;
    bool running;
    std::uint32_t start_error;  // 0: the start works
    std::uint32_t stop_error;   // 0: the stop works
  };
  const Row rows[] = {
      {ServiceState::kStopped, false, 0, platform::kErrorServiceNotActive},
      {ServiceState::kRunning, true, platform::kErrorServiceAlreadyRunning, 0},
      {ServiceState::kStartPending, true, platform::kErrorServiceAlreadyRunning,
       platform::kErrorServiceCannotAcceptControl},
      {ServiceState::kStopPending, false, platform::kErrorServiceCannotAcceptControl,
       platform::kErrorServiceCannotAcceptControl},
      {ServiceState::kPaused, false, platform::kErrorServiceAlreadyRunning, 0},
      {ServiceState::kPausePending, false, platform::kErrorServiceAlreadyRunning,
       platform::kErrorServiceCannotAcceptControl},
      {ServiceState::kContinuePending, false, platform::kErrorServiceAlreadyRunning,
       platform::kErrorServiceCannotAcceptControl},
  };
  for (const Row& row : rows) {
    // Named after its state, each row gets a service of its own.
    const std::string name(platform::ServiceStateName(row.state));
    SCOPED_TRACE(name);
    test::InstallService(machine, name, row.state);
    auto manager = OpenServiceManager(name);
    ASSERT_TRUE(manager.has_value());
    // The fallback is the opposite of what is wanted, so a query that fails also fails the check.
    EXPECT_EQ(IsServiceRunning(*manager).value_or(!row.running), row.running);

    auto started = StartManagedService(*manager);
    if (row.start_error == 0) {
      EXPECT_TRUE(started.has_value());
      EXPECT_EQ(StateOf(name), ServiceState::kRunning);
      // Without this the stopped row would now be running, and its stop would work instead of
      // failing as not active.
      test::InstallService(machine, name, row.state);  // back to the state under test
    } else {
      EXPECT_TRUE(platform::IsSystemError(started.error(), row.start_error))
          << started.error().Text();
      // A refused start must not move the service to another state.
      EXPECT_EQ(StateOf(name), row.state);
    }

    auto stopped = StopManagedService(*manager);
    if (row.stop_error == 0) {
      EXPECT_TRUE(stopped.value_or(false));
      EXPECT_EQ(StateOf(name), ServiceState::kStopped);
    } else {
      EXPECT_TRUE(platform::IsSystemError(stopped.error(), row.stop_error))
          << stopped.error().Text();
      EXPECT_EQ(StateOf(name), row.state);
    }
    CloseServiceManager(*manager);
    // A closed manager answers with an error, not with "not running".
    EXPECT_FALSE(IsServiceRunning(*manager).has_value());
  }
  EXPECT_TRUE(waits.empty());  // a stop that works needs no poll
}

TEST_F(ServiceTest, MissingServiceAndMissingMachine) {
  {
    test::StandInMachine machine("services");
    auto missing = OpenServiceManager("PEXOScheduler");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "Unable to find PEXOScheduler Service");
    // A service removed after it was opened: the query reports it.
    test::InstallService(machine, "PEXOScheduler", ServiceState::kRunning);
    // The name is found although its case differs from the installed one.
    auto manager = OpenServiceManager("pexoscheduler");
    ASSERT_TRUE(manager.has_value());
    // Deletes the service in the machine's store while the manager is still open. An error from
    // the deletion is passed on, so that the assertion stops the test there.
    ASSERT_TRUE(machine.machine().Change([](standin::Documents& d) -> Result<> {
      auto deleted = standin::DeleteService(d, "PEXOScheduler");
      if (!deleted) return Fail(deleted.error());
      return {};
    }));
    EXPECT_TRUE(platform::IsSystemError(IsServiceRunning(*manager).error(),
                                        platform::kErrorServiceDoesNotExist));
  }
  // With no machine at all, the error reads the same as for a service that is not installed.
  EXPECT_EQ(OpenServiceManager("Talvora").error().Text(), "Unable to find Talvora Service");
}

TEST_F(ServiceTest, RefusedStartAndHangingStop) {
  test::StandInMachine machine("services");
  test::InstallService(machine, "PEXOYUPACTL", ServiceState::kStopped, /*start_fails=*/true);
  auto controller = OpenServiceManager("PEXOYUPACTL");
  ASSERT_TRUE(controller.has_value());
  auto started = StartManagedService(*controller);
  // The refused start comes back as a timeout, and no wait is recorded for it: the count of waits
  // below has room for the stop's polls alone.
  EXPECT_TRUE(platform::IsSystemError(started.error(), platform::kErrorServiceRequestTimeout));
  EXPECT_EQ(StateOf("PEXOYUPACTL"), ServiceState::kStopped);

  // A service that never reports stopped: polled every 50 ms up to the bound.
  test::InstallService(machine, "PEXOScheduler", ServiceState::kRunning, false,
                       /*stop_hangs=*/true);
  auto scheduler = OpenServiceManager("PEXOScheduler");
  ASSERT_TRUE(scheduler.has_value());
  // Running out of polls is no error but the answer false; the fallback true makes an error fail
  // here.
  EXPECT_EQ(StopManagedService(*scheduler).value_or(true), false);
  EXPECT_EQ(StateOf("PEXOScheduler"), ServiceState::kStopPending);
  // One wait per poll, none of them slept.
  ASSERT_EQ(waits.size(), static_cast<std::size_t>(platform::kStopPolls));
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(platform::kStopPollMilliseconds));
}

}  // namespace
}  // namespace fendrel::servicemanager
