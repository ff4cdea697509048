// The service and process passes on a stand-in machine: its services, real
// host processes named like the legacy agent's, the stand-in taskkill.

#include "plugin/brevikmanager/services_control.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/service_control.hpp"
#include "platform/sleep.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/named_process.hpp"

namespace fendrel::brevikmanager {
namespace {

using platform::ServiceState;

class ServicesControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::SetSleepHook([this](std::chrono::milliseconds d) { waits_.push_back(d); });
  }
  // The hook holds a pointer to this fixture object, which is gone after the test, so it must be
  // removed here.
  void TearDown() override { platform::testing::SetSleepHook(nullptr); }

  static ServiceState StateOf(const std::string& name) {
    auto service = platform::ServiceControl::Connect(name);
    return service->QueryState().value_or(ServiceState::kStopped);
  }
  // The lines of the log that contain `needle`, in order, from the needle on.
  std::vector<std::string> Lines(std::string_view needle) const {
    return test::LinesWith(lines_->text, needle);
  }

  test::StandInMachine machine_{"services-control"};
  std::vector<std::chrono::milliseconds> waits_;
  // Declared before log_ and lines_, which are initialised from it; members are built in the order
  // they are declared.
  test::CapturedLog<> captured_ = test::CaptureLog("services-control-test", logger::DEBUG);
  std::shared_ptr<logger::Log> log_ = captured_.log;
  std::shared_ptr<test::MemoryStream> lines_ = captured_.lines;
};

TEST_F(ServicesControlTest, AStopPassStopsWhatRunsAndSkipsWhatItCannotReach) {
  test::InstallService(machine_, "PEXOScheduler", ServiceState::kRunning);
  test::InstallService(machine_, "PEXOYUPACTL", ServiceState::kPaused);
  test::InstallService(machine_, kPasswordVaultService, ServiceState::kRunning);
  // PEXOGone is never installed, and the vault is installed but not listed, so the pass meets a
  // name it cannot open and a service it must add itself.
  const std::vector<std::string> services = {"PEXOScheduler", "PEXOYUPACTL", "PEXOGone"};
  stopServices(*log_, "txn-s", services);

  EXPECT_EQ(StateOf("PEXOScheduler"), ServiceState::kStopped);
  EXPECT_EQ(StateOf("PEXOYUPACTL"), ServiceState::kPaused);  // paused counts as not running
  EXPECT_EQ(StateOf(kPasswordVaultService), ServiceState::kStopped);
  // One 2 s pause per service: the three listed ones and the vault, whether or not the stop
  // worked.
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(2)));
  EXPECT_EQ(Lines("Stopping service"),
            (std::vector<std::string>{"Stopping service PEXOScheduler",
                                      "Stopping service PEXOYUPACTL", "Stopping service PEXOGone",
                                      "Stopping service PEXOPasswordVault"}));
  EXPECT_EQ(Lines("ErrFailedToStopService"),
            (std::vector<std::string>{"ErrFailedToStopService StopService: Failed to open service "
                                      "manager Unable to find PEXOGone Service"}));
}

TEST_F(ServicesControlTest, AStopThatDoesNotEndIsLogged) {
  // The false leaves starting the service unimpaired; only the stop is made to hang.
  test::InstallService(machine_, "PEXOScheduler", ServiceState::kRunning, false,
                       /*stop_hangs=*/true);
  stopServices(*log_, "txn-s", std::vector<std::string>{"PEXOScheduler"});
  // The vault is not installed here, so its own stop fails as well, but with "Failed to open
  // service manager". The longer search text keeps that line out. The closing <nil> is part of the
  // logged message.
  EXPECT_EQ(Lines("ErrFailedToStopService StopService: Failed to stop"),
            (std::vector<std::string>{
                "ErrFailedToStopService StopService: Failed to stop PEXOScheduler service <nil>"}));
}

TEST_F(ServicesControlTest, EmptyListsStillHandleThePasswordVaultLast) {
  test::InstallService(machine_, kPasswordVaultService, ServiceState::kStopped);
  // An empty list is no error, because the vault is reached and that is enough for the pass to
  // succeed.
  ASSERT_TRUE(startServices(*log_, "txn-s", {}).has_value());
  EXPECT_EQ(StateOf(kPasswordVaultService), ServiceState::kRunning);
  stopServices(*log_, "txn-s", {});
  EXPECT_EQ(StateOf(kPasswordVaultService), ServiceState::kStopped);
  EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2)));
}

TEST_F(ServicesControlTest, AStartPassSucceedsWhenOneServiceWasReached) {
  struct Case {
    const char* name;
    std::optional<ServiceState> scheduler;  // nullopt: not installed
    bool start_fails;
    bool succeeds;
    ServiceState after;
    std::size_t refusals;  // "Failed to start" lines
  };
  // The pass fails only in the row where no service could be opened. A refused start still counts
  // as reached, so "one present, its start refused" succeeds with the service left stopped. The
  // running service gets no start request and so logs no refusal.
  const std::vector<Case> cases = {
      {"all missing", std::nullopt, false, false, ServiceState::kStopped, 0},
      {"stopped, started", ServiceState::kStopped, false, true, ServiceState::kRunning, 0},
      {"one present, its start refused", ServiceState::kStopped, true, true, ServiceState::kStopped,
       1},
      // Paused counts as not running: the start is tried and refused.
      {"paused", ServiceState::kPaused, false, true, ServiceState::kPaused, 1},
      {"already running", ServiceState::kRunning, false, true, ServiceState::kRunning, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per row keeps a service installed for one row from being found in the next.
    test::StandInMachine machine("services-start");
    // The log is shared by the rows, so old lines would spoil the counts below.
    lines_->text.clear();
    if (c.scheduler) test::InstallService(machine, "PEXOScheduler", *c.scheduler, c.start_fails);
    auto started =
        startServices(*log_, "txn-s", std::vector<std::string>{"PEXOScheduler", "PEXOWIRACTL"});
    EXPECT_EQ(started.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(started.error().Text(), "Unable to start legacy services");
      // Nothing was installed in this row, so there is no service whose state could be looked up
      // below.
      continue;
    }
    EXPECT_EQ(StateOf("PEXOScheduler"), c.after);
    EXPECT_EQ(Lines("StartService: Failed to start PEXOScheduler service").size(), c.refusals);
    // PEXOWIRACTL is missing in every row: one unreachable service is logged and does not make the
    // pass fail.
    EXPECT_EQ(
        Lines("StartService: Failed to open service manager Unable to find PEXOWIRACTL").size(),
        1u);
  }
}

TEST_F(ServicesControlTest, StopAllServicesTakesEveryListOfBothEditionsInOrder) {
  model::PluginConfig config;
  config.LegacyServices = {"PEXOScheduler"};
  config.LegacyDesktopServices = {"PEXOYUPACTL"};
  config.LegacyServerServices = {"PEXOWIRACTL"};
  stopAllServices(config, *log_, "txn-s");
  // No service is installed, so the order is read from the log alone. The common list comes first,
  // then desktop, then server. The vault appears once at the end, not once per list.
  EXPECT_EQ(Lines("Stopping service"),
            (std::vector<std::string>{
                "Stopping service PEXOScheduler", "Stopping service PEXOYUPACTL",
                "Stopping service PEXOWIRACTL", "Stopping service PEXOPasswordVault"}));
}

TEST_F(ServicesControlTest, KillPassesEndTheLegacyProgramsAndRunTheAgentsKillTool) {
  test::UseStandInPrograms();
  // The legacy agent's own kill tool leaves a mark when it runs.
  const auto legacy = machine_.Drive("Program Files (x86)/VOVARU");
  std::filesystem::create_directories(legacy);
  const auto mark = machine_.folder() / "pexokill-ran";
  // The script appends to the mark file, so a second run would add a second line and be noticed.
  test::WriteText(legacy / "PEXOKill.exe", "#!/bin/sh\necho run >> '" + mark.string() + "'\n");
  std::filesystem::permissions(legacy / "PEXOKill.exe", std::filesystem::perms::owner_all);

  test::NamedProcess agent(machine_.folder(), "PEXOAgentTest.exe");
  test::NamedProcess bystander(machine_.folder(), "Bystander.exe");
  model::PluginConfig config;
  config.LegacyProcesses = {"PEXOAgentTest.exe"};
  // No process has this name, so its pass should start neither taskkill nor the kill tool and
  // should not pause.
  config.LegacyDesktopProcesses = {"NotRunning.exe"};
  killAllProcesses(config, *log_, "txn-k");

  EXPECT_TRUE(agent.Ended());
  // Only the first pass found it: one taskkill, one kill tool run.
  EXPECT_EQ(machine_.machine().Calls().value(), "taskkill /im PEXOAgentTest.exe /T /F\n");
  EXPECT_EQ(test::ReadFile(mark), "run\n");
  // A single 10 s pause, for the pass that found a process; passes that find nothing add none.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)}));
  EXPECT_EQ(Lines("ErrFailedToKillProcess").size(), 0u);
  // The process is expected to be alive, so waiting for its end would only cost time.
  EXPECT_FALSE(bystander.Ended(/*wait_ms=*/0));
}

}  // namespace
}  // namespace fendrel::brevikmanager
