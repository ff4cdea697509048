// Component registration on stand-in machines: the stand-in legacy agent's
// files in place, its services and registry values removed, then registered
// by the manager as after an unpacking.

#include <gtest/gtest.h>

#include <regex>

#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "plugin/config/config.hpp"
#include "unit/plugin/brevikmanager/manager_fixture.hpp"

namespace fendrel::test {
namespace {

using platform::ServiceState;

std::optional<ServiceState> StateOf(const std::string& name) {
  auto service = platform::ServiceControl::Connect(name);
  if (!service) return std::nullopt;
  auto state = service->QueryState();
  if (!state) return std::nullopt;
  return *state;
}

// Create also opens a key that is already there, so the same helper prepares values before a run
// and reads them afterwards. If the manager wrote nothing, the key comes back empty and the value
// checks fail on "". The 32-bit view has to match the one the agent's values are kept in.
platform::RegistryKey LegacyKey() {
  return platform::RegistryKey::Create(platform::RegistryRoot::kLocalMachine, "SOFTWARE\\VOVARU",
                                       platform::RegistryAccess::kReadWrite,
                                       platform::RegistryView::k32)
      .value();
}

class Registration : public ManagerTest {
 protected:
  // The agent's files as an unpacking leaves them: no services, no registry values.
  void UnpackedAgent(const std::string& edition) {
    InstallAgent(edition);
    // The list names the controllers of both editions, and the StateOf check passes over those
    // that the installed edition did not bring.
    for (const char* service :
         {"PEXOYUPACTL", "PEXOWIRACTL", "PEXOScheduler", "PEXOPasswordVault", "PEXOappr"}) {
      if (StateOf(service)) MachineTool({"svc", "delete", service});
    }
    // --32 deletes from the same registry view that LegacyKey opens; without it the old values
    // could survive and hide what the registration writes.
    MachineTool({"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU"});
  }
  void ServerLists() {
    // The ToRegister lists hold executable file names, while the lists below hold service names.
    // Desktop and server lists are both filled, so a test can see that the edition decides which
    // one is used.
    config_.LegacyServicesToRegister = {"PEXOScheduler.exe", "PEXOPasswordVault.exe"};
    config_.LegacyDesktopServicesToRegister = {"PEXOYUPACTL.exe"};
    config_.LegacyServerServicesToRegister = {"PEXOWIRACTL.exe"};
    // PEXOPasswordVault is in none of the service name lists, yet the tests expect it running,
    // because the start pass handles it without being told.
    config_.LegacyServices = {"PEXOScheduler"};
    config_.LegacyDesktopServices = {"PEXOYUPACTL"};
    config_.LegacyServerServices = {"PEXOWIRACTL"};
  }
};

TEST_F(Registration, AServerAgentIsRegisteredStartedAndRecordedAsInstalled) {
  UnpackedAgent("WIRA");
  ServerLists();
  config_.VCRedistributables = {"VC_redist.x86.exe"};
  config_.LegacyDLLS = {"PexoShell.dll"};
  config_.LegacyExecuatbles = {"PEXOTray.exe"};
  config_.DeleteFileRetryCount = 1;
  status_.SetupType = "WIRA";

  auto registered = Manager().registerandInvokeExes("txn-r", "WIRA");
  ASSERT_TRUE(registered.has_value()) << registered.error().Text();

  for (const char* service : {"PEXOWIRACTL", "PEXOScheduler", "PEXOPasswordVault"}) {
    EXPECT_EQ(StateOf(service), ServiceState::kRunning) << service;
  }
  EXPECT_FALSE(StateOf("PEXOYUPACTL").has_value());  // the desktop list is not used
  // A redistributable is deleted once it has run; its call is still found in the recorded calls
  // below.
  EXPECT_FALSE(std::filesystem::exists(LegacyFolder() / "VC_redist.x86.exe"));
  const auto key = LegacyKey();
  EXPECT_EQ(key.GetString("DisplayName").value_or(""), "PEXOONDEMAND");
  EXPECT_EQ(key.GetString("ConMonVersion").value_or(""), "5.0.0.0");
  EXPECT_EQ(key.GetString("InstallationPath").value_or(""), "C:\\Program Files (x86)\\VOVARU\\");
  // The pattern checks the shape and not the day, so the test holds on any date: 12/25/2024
  // matches, 25/12/2024 does not, because the first digit must be 0 or 1. A missing value becomes
  // "" and fails too.
  EXPECT_TRUE(std::regex_match(key.GetString("InstallDate").value_or(""),
                               std::regex("[01][0-9]/[0-3][0-9]/20[0-9][0-9]")));
  EXPECT_FALSE(key.GetString("REGID").value_or("").empty());  // the help desk registered it
  EXPECT_EQ(StatusFile()["IsVOVARUInstalled"], true);

  const std::string folder = "\"C:\\Program Files (x86)\\VOVARU\\";
  const std::string calls = Calls();
  // Position in the recorded calls from which the next search starts. It moves past each match, so
  // the calls must appear in the listed order, though others may stand between them.
  std::size_t at = 0;
  for (const std::string& call : std::vector<std::string>{
           folder + "VC_redist.x86.exe\" /install /quiet /norestart\n",
           "regsvr32.exe /s \"C:\\Program Files (x86)\\VOVARU\\PexoShell.dll\"\n",
           folder + "PEXOScheduler.exe\" /installservice\n",
           folder + "PEXOPasswordVault.exe\" /installservice\n",
           folder + "PEXOWIRACTL.exe\" /installservice\n",
           folder + "PEXOTray.exe\"\n",
           folder + "QELHelpDesk.exe\" /registeragent\n",
           folder + "InstWebroot.exe\" AGENTSETUP\n",
       }) {
    const auto found = calls.find(call, at);
    // ASSERT and not EXPECT, because the next search position is computed from found and would be
    // meaningless after a miss.
    ASSERT_NE(found, std::string::npos) << call << " in\n" << calls;
    at = found + call.size();
  }
  // Each entry's 2 s, 15 s after each started program, 30 s after the
  // Webroot set-up, 5 s before the checks and each look at a service.
  const std::vector<long> waits = {2000,  2000, 2000, 15000, 2000, 15000, 2000,
                                   15000, 2000, 2000, 2000,  2000, 15000, 15000,
                                   30000, 5000, 5000, 5000,  5000, 5000,  5000};
  EXPECT_EQ(Waits(), waits);
}

// The process's WaitUntilReady, on for one test.
class ReadinessWaits {
 public:
  // The flag lives in the process-wide records and not in config_, so it would leak into later
  // tests. The destructor clears it even when a failed ASSERT leaves the test early. It sets false
  // instead of restoring an earlier value, so two of these must not overlap.
  ReadinessWaits() { config::Records().config.WaitUntilReady = true; }
  ~ReadinessWaits() { config::Records().config.WaitUntilReady = false; }
  // A copy would switch the flag off when it was destroyed, while the first object still needs it
  // on.
  ReadinessWaits(const ReadinessWaits&) = delete;
  ReadinessWaits& operator=(const ReadinessWaits&) = delete;
};

TEST_F(Registration, WithReadinessWaitsEachWaitEndsWhenWhatItIsForIsReady) {
  UnpackedAgent("WIRA");
  ServerLists();
  config_.LegacyExecuatbles = {"PEXOTray.exe"};
  status_.SetupType = "WIRA";
  // Must exist before the manager is called and stay in scope until the run is over.
  const ReadinessWaits readiness;

  auto registered = Manager().registerandInvokeExes("txn-r", "WIRA");
  ASSERT_TRUE(registered.has_value()) << registered.error().Text();
  for (const char* service : {"PEXOWIRACTL", "PEXOScheduler", "PEXOPasswordVault"}) {
    EXPECT_EQ(StateOf(service), ServiceState::kRunning) << service;
  }
  EXPECT_FALSE(LegacyKey().GetString("REGID").value_or("").empty());
  EXPECT_EQ(StatusFile()["IsVOVARUInstalled"], true);
  // Each wait ended at its condition; only the pacing before each entry is
  // still a fixed pause, and the service passes have none.
  for (const char* wait :
       {"after PEXOScheduler.exe /installservice: ready after",
        "after PEXOWIRACTL.exe /installservice: ready after", "after PEXOTray.exe: ready after",
        "after QELHelpDesk.exe /registeragent: ready after",
        "after InstWebroot.exe AGENTSETUP: ready after", "before the service checks: ready after",
        "before the check of PEXOWIRACTL: ready after"}) {
    // Exactly one line per wait, so a wait that was repeated or never logged fails as well.
    EXPECT_EQ(Lines(wait).size(), 1u) << wait;
  }
  // One pause each before PEXOScheduler.exe, PEXOPasswordVault.exe, PEXOWIRACTL.exe and
  // PEXOTray.exe. This test configures no redistributables or DLLs, so they add none.
  EXPECT_EQ(Waits(), (std::vector<long>{2000, 2000, 2000, 2000}));
}

TEST_F(Registration, WithReadinessWaitsAServiceThatNeverAppearsEndsItsWaitAtTheBound) {
  UnpackedAgent("WIRA");
  ServerLists();
  status_.SetupType = "WIRA";
  MachineTool({"fail", "PEXOPasswordVault.exe", "on"});  // ends without installing its service
  // The call below has its result discarded: this test is about how the two waits ended, which the
  // log tells.
  const ReadinessWaits readiness;

  (void)Manager().registerLegacyServices("txn-r", config_.LegacyServicesToRegister);
  EXPECT_EQ(Lines("after PEXOPasswordVault.exe /installservice: not ready after").size(), 1u);
  // The colon in the text matters: ": ready after" does not match a line that says ": not ready
  // after".
  EXPECT_EQ(Lines("after PEXOScheduler.exe /installservice: ready after").size(), 1u);
}

TEST_F(Registration, OnlyMissingOrNonStringValuesAreWritten) {
  struct Row {
    const char* name;
    std::string edition;
    std::function<void(const platform::RegistryKey&)> before;
    std::map<std::string, std::string> expected;  // "" : absent
  };
  // In the first row DisplayName is kept while the absent Publisher is filled in. In the second,
  // the number 5 cannot be read as a string, so it counts as missing and becomes "5.5.3". The last
  // row shows that the edition is compared with regard to case.
  const Row rows[] = {
      {"a key with its name but no date",
       "YUPA",
       [](const auto& key) { ASSERT_TRUE(key.SetString("DisplayName", "Custom")); },
       {{"DisplayName", "Custom"}, {"Publisher", "Brevikon"}, {"ConMon", ""}}},
      {"a version stored as a number",
       "YUPA",
       [](const auto& key) { ASSERT_TRUE(key.SetDword("DisplayVersion", 5)); },
       {{"DisplayVersion", "5.5.3"}, {"DisplayName", "PexoOnDemand"}}},
      {"the server's values",
       "WIRA",
       [](const auto&) {},
       {{"DisplayName", "PEXOONDEMAND"}, {"ConMon", "TRUE"}, {"ConMonBuild", "2.3"}}},
      {"a lower-case edition writes nothing",
       "yupa",
       [](const auto&) {},
       {{"DisplayName", ""}, {"InstallDate", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one machine, so the key is removed before each. Otherwise the DisplayName
    // written for the server row would still be there when the lower-case row expects none.
    MachineTool({"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU"}, std::nullopt);
    row.before(LegacyKey());
    // An edition that is not recognised still returns success; it just leaves the values
    // unwritten.
    ASSERT_TRUE(Manager().setRegistryKeys("txn-k", row.edition).has_value());
    const auto key = LegacyKey();
    for (const auto& [name, value] : row.expected) {
      EXPECT_EQ(key.GetString(name).value_or(""), value) << name;
    }
    // The date depends on the day of the run, so its presence is checked here and not its text.
    // The lower-case row is left out because its table expects no date.
    if (row.edition != "yupa") {
      EXPECT_TRUE(key.GetString("InstallDate").has_value());
    }
  }
}

TEST_F(Registration, ALockedRedistributableIsRetriedAndTheRunGoesOn) {
  InstallAgent("YUPA");
  config_.DeleteFileRetryCount = 3;
  config_.DeleteFileRetryDelayInSeconds = 4;
  MachineTool({"lock", "C:\\Program Files (x86)\\VOVARU\\VC_redist.x86.exe", "on"});
  // The first entry does not exist and the second cannot be deleted; neither keeps the manager
  // from going on.
  Manager().executeVCRedistributables("txn-v", {"missing.exe", "VC_redist.x86.exe"});

  EXPECT_EQ(Lines("VC Redistributable file not found at path: ").size(), 1u);
  // This text begins both the per-attempt lines and the closing one, so three attempts give four
  // lines.
  const auto attempts = Lines("Failed to delete VC Redistributable file ");
  ASSERT_EQ(attempts.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(attempts[i].find(fmt::format("after execution (attempt {}/3), error: The process "
                                           "cannot access the file",
                                           i + 1)),
              std::string::npos)
        << attempts[i];
  }
  EXPECT_NE(attempts[3].find("after 3 attempts, final error: "), std::string::npos);
  // 2 s before each of the two entries, the missing one included, then the configured 4 s after
  // each of the three failed attempts, the last one too.
  EXPECT_EQ(Waits(), (std::vector<long>{2000, 2000, 4000, 4000, 4000}));
  EXPECT_TRUE(std::filesystem::exists(LegacyFolder() / "VC_redist.x86.exe"));
}

TEST_F(Registration, AServiceExecutableThatCannotStartEndsTheSequence) {
  UnpackedAgent("WIRA");
  // The entry that has no file stands in the middle, so the test can tell the work done before the
  // failure from the work never reached. A missing redistributable is passed over, but a missing
  // service executable ends the run.
  config_.LegacyServicesToRegister = {"PEXOScheduler.exe", "PEXOMissing.exe",
                                      "PEXOPasswordVault.exe"};
  config_.LegacyServices = {"PEXOScheduler"};
  status_.SetupType = "WIRA";
  // Set in memory before the run; had the failing run saved the status, the file would no longer
  // be the bare "{}" checked at the end.
  status_.IsVOVARUInstalled = true;

  auto registered = Manager().registerandInvokeExes("txn-f", "WIRA");
  ASSERT_FALSE(registered.has_value());
  // The text is matched as the manager spells it, up to where the detail of the failure begins.
  EXPECT_TRUE(registered.error().Text().starts_with(
      "Failed to Register 1.0 services : Error while registering legcay services "))
      << registered.error().Text();
  EXPECT_EQ(StateOf("PEXOScheduler"), ServiceState::kStopped);  // installed, never started
  EXPECT_FALSE(StateOf("PEXOPasswordVault").has_value());       // never installed
  EXPECT_EQ(Lines("Failed to register service PEXOMissing.exe for path ").size(), 1u);
  EXPECT_EQ(ReadFile(statusPath_), "{}");  // the verdict is not written
}

TEST_F(Registration, AControllerWithoutASchedulerIsNoInstallation) {
  // The services stay in place here, so removing the scheduler is the single difference from a
  // complete server installation.
  InstallAgent("WIRA");
  MachineTool({"svc", "delete", "PEXOScheduler"});
  status_.SetupType = "WIRA";
  auto registered = Manager().registerandInvokeExes("txn-s", "WIRA");
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().Text(), "Failed to install/update legacy agent");
  // The scheduler is looked for three times before the manager gives up, while the controller is
  // found at the first look.
  EXPECT_EQ(Lines("Unable to find Scheduler service ").size(), 3u);
  EXPECT_EQ(Lines("Controller Service PEXOWIRACTL is running").size(), 1u);
  // Here the sequence reaches its checks, so a negative verdict is saved, unlike a run that ends
  // while services are being registered.
  EXPECT_EQ(StatusFile()["IsVOVARUInstalled"], false);
}

TEST_F(Registration, OnlyTwoServicesAreToldTheirName) {
  InstallAgent("YUPA");
  std::filesystem::create_directories(LegacyFolder() / "Tools");
  std::filesystem::copy_file(LegacyFolder() / "bin" / "PEXOappr.exe",
                             LegacyFolder() / "Tools" / "PEXOapsc.exe");
  std::filesystem::copy_file(LegacyFolder() / "bin" / "PEXOappr.exe",
                             LegacyFolder() / "pexoappr.exe");
  ASSERT_TRUE(Manager().registerLegacyServices("txn-n", {"Tools\\PEXOapsc.exe", "pexoappr.exe"}));
  const std::string folder = "\"C:\\Program Files (x86)\\VOVARU\\";
  // The name passed on is the file name without its folder and extension: Tools\PEXOapsc.exe gives
  // PEXOapsc.
  EXPECT_NE(Calls().find(folder + "Tools\\PEXOapsc.exe\" /installservice PEXOapsc\n"),
            std::string::npos)
      << Calls();
  // The line break right after /installservice proves that no name followed. The lower-case
  // spelling is not taken for a service that needs one.
  EXPECT_NE(Calls().find(folder + "pexoappr.exe\" /installservice\n"), std::string::npos);
  EXPECT_TRUE(StateOf("PEXOapsc").has_value());
  EXPECT_EQ(Lines("Service installed ").size(), 2u);
}

TEST_F(Registration, WithoutARecordedEditionTheMachinesEditionServicesComeBack) {
  // Installed by hand: the status file knows no edition yet.
  InstallAgent("YUPA");
  MachineTool({"svc", "delete", "PEXOYUPACTL"});
  ServerLists();
  // SetupType is still unset at this point, so the manager has to work out the edition before it
  // can choose between the desktop and server lists.
  ASSERT_TRUE(Manager().registerAllLegacyServices("txn-e").has_value());
  EXPECT_EQ(StateOf("PEXOYUPACTL"), ServiceState::kRunning);
  EXPECT_FALSE(StateOf("PEXOWIRACTL").has_value());
  // The edition found is kept both in memory and in the status file, so later runs can read it
  // from there.
  EXPECT_EQ(status_.SetupType, "YUPA");
  EXPECT_EQ(StatusFile()["SetupType"], "YUPA");
}

}  // namespace
}  // namespace fendrel::test
