// The two regeneration routes through the real binary, on stand-in machines
// laid out as the host agent leaves them, with the stand-in legacy agent
// installed by its own set-up program; and a regeneration that cannot finish.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "common/ini/ini.hpp"
#include "e2e/plugin_fixture.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "support/named_process.hpp"

namespace fendrel::test {
namespace {

constexpr const char* kRegenerateConfig = R"({"logLevel": "DEBUG",
  "pluginPath": {"regenerateregid": "/fendrel/regenerateregid",
                 "forceregenerateregid": "/fendrel/forceregenerateregid"},
  "LegacyServices": ["PEXOScheduler"], "LegacyDesktopServices": ["PEXOYUPACTL"],
  "LegacyServerServices": ["PEXOWIRACTL"],
  "LegacyServicesToRegister": ["PEXOScheduler.exe", "PEXOPasswordVault.exe"],
  "LegacyDesktopServicesToRegister": ["PEXOYUPACTL.exe"],
  "LegacyServerServicesToRegister": ["PEXOWIRACTL.exe"],
  "LegacyProcesses": ["PEXOTray.exe"],
  "StopProcessSleepInSeconds": 3, "QELHelpDeskSleepInSeconds": 7,
  "QELHelpDeskRetryCount": 2, "QELHelpDeskRetryDelayInSeconds": 3,
  "LegacyServicesRegisterRetryCount": 1, "LegacyServicesRegisterRetryDelayInSeconds": 2})";

// The plain route puts this before the reason when a regeneration breaks off. A missing legacy key
// and an empty REGID are reported without it, and the forced route has a prefix of its own.
constexpr char kPlainFailure[] = "Failed to generate new regid for clone machine: ";

// An absent key reads as "<missing>" and a present but empty one as "", so a check against "" also
// proves that the key was written. The file is parsed anew on each call and shows its present
// state.
std::string IniValue(const std::filesystem::path& file, const char* section, const char* key) {
  return ini::File::Parse(ReadFile(file)).Get(section, key).value_or("<missing>");
}

class Regenerate : public Plugin {
 protected:
  // Tests with a table or a loop call this once per round, so that a round does not start from the
  // registry values and faults of the one before. It also puts back the standard configuration, so
  // a test that changes a setting has to write its own file afterwards.
  void SetUpMachine(bool server) {
    std::vector<std::string> init{"init", "--force", machine_.root().string()};
    if (server) init.push_back("--server");
    MachineTool(init);
    // With the scale at 0 the tests need not sit through the pauses, yet the waits are still
    // recorded at their configured length, which is what the checks for 3000 and 7000 rely on.
    MachineTool({"wait-scale", "0"});
    // Both files replace the ones the Plugin constructor wrote. The status names nothing but the
    // edition, WIRA for a server and YUPA otherwise.
    WriteText(work_ / "fendrel_agent_plugin_cfg.json", kRegenerateConfig);
    WriteText(work_ / "fendrel_agent_plugin_status.json",
              server ? R"({"SetupType": "WIRA"})" : R"({"SetupType": "YUPA"})");
  }
  // Runs the set-up program directly, without the plug-in: "YUPA" becomes the program setup:YUPA:1
  // started as YUPASetup.exe /S. The machine must have been laid out before.
  void InstallAgent(const std::string& edition) {
    MachineTool({"agent", "setup:" + edition + ":1", edition + "Setup.exe", "/S"});
  }
  // The endpoint's header goes in front of Content-Length because the request ends with the blank
  // line that closes the headers; appended at the end, it would be read as part of the body.
  static std::string RouteRequest(const std::string& path, const std::string& endpoint) {
    std::string request = Request(path, "r1");
    request.insert(request.find("Content-Length"), "Private-Endpoint: " + endpoint + "\r\n");
    return request;
  }
  // The exit code is expected to be 0 for failed regenerations too: the plug-in reports those in
  // the body's actionStatus, not through its exit code.
  nlohmann::json Ask(const std::string& path, const std::string& endpoint = "E1") {
    const auto outcome = Run({}, RouteRequest(path, endpoint));
    EXPECT_EQ(outcome.exit_code, 0);
    return Body(outcome.output);
  }
  // Three outcomes stay apart: "<no key>" when the key cannot be opened, "<missing>" when the
  // value cannot be read, and otherwise the text itself, which may be empty. A cleared REGID
  // therefore reads as "". The 32-bit view matches the --32 of the registry commands in the tests.
  static std::string LegacyValue(const std::string& key, const char* name) {
    auto opened =
        platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, key,
                                    platform::RegistryAccess::kQuery, platform::RegistryView::k32);
    if (!opened) return "<no key>";
    return opened->GetString(name).value_or("<missing>");
  }
  // A service that cannot be connected to or queried counts as stopped, so false also covers a
  // machine without the agent.
  static bool Runs(const std::string& service) {
    auto control = platform::ServiceControl::Connect(service);
    return control && control->QueryState().value_or(platform::ServiceState::kStopped) ==
                          platform::ServiceState::kRunning;
  }
  std::filesystem::path LegacyFolder() const {
    return machine_.Drive("Program Files (x86)/VOVARU");
  }
  // Not to be confused with the agent's own PexoMobile.ini in LegacyFolder(): this one lies in the
  // set-up folder, and its AgentType decides about the device list on a server.
  std::filesystem::path SetupSettings() const {
    return machine_.Drive("Program Files (x86)/Talvora/legacysetup/PexoMobile.ini");
  }
};

TEST_F(Regenerate, ADesktopAgentRegistersAnewUnderTheEndpointId) {
  SetUpMachine(false);
  InstallAgent("YUPA");
  MachineTool({"helpdesk-regid", "000123"});
  const auto body = Ask("/fendrel/regenerateregid");
  EXPECT_EQ(body["action"], "reGenerateRegID");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(body["statusDescription"], "New RegID Generated Successfully for clone machine");
  EXPECT_EQ(body["LegacyRegID"], "123");  // the number, without its zeros

  const auto mobile = LegacyFolder() / "PexoMobile.ini";
  EXPECT_EQ(IniValue(mobile, "MACHINE_INFO", "RegisterID"), "E1");
  // The key has to be there with no text; had it been removed, IniValue would return "<missing>"
  // and the check would fail.
  EXPECT_EQ(IniValue(mobile, "MACHINE_INFO", "DCRegId"), "");
  EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "GUID"), "E1");
  EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU\\ManagedMachines\\STANDIN-PC", "GUID"), "E1");
  EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU\\ManagedMachines\\STANDIN-PC", "REGID"), "000123");
  // PEXOPasswordVault appears in the configuration only among the services to register, and still
  // has to be running at the end.
  for (const char* service : {"PEXOYUPACTL", "PEXOScheduler", "PEXOPasswordVault"}) {
    EXPECT_TRUE(Runs(service)) << service;
  }
  // The settling pause after the stop, and the help desk's time to register.
  const auto waits = RecordedWaits(machine_);
  // StopProcessSleepInSeconds is 3 and QELHelpDeskSleepInSeconds is 7. The retry delay is 3 as
  // well, but the pauses made from it are 2000 and 6000, so 3000 picks out the pause after the
  // stop.
  EXPECT_NE(std::find(waits.begin(), waits.end(), 3000), waits.end());
  EXPECT_NE(std::find(waits.begin(), waits.end(), 7000), waits.end());
  EXPECT_NE(Log().find("Regid regenerated successfully...New RegID for clone machine is 123"),
            std::string::npos);
}

TEST_F(Regenerate, WithReadinessWaitsTheNewRegIdEndsTheWait) {
  SetUpMachine(false);
  auto config = nlohmann::json::parse(kRegenerateConfig);
  config["WaitUntilReady"] = true;
  // Written after SetUpMachine, which would otherwise overwrite it with the configuration that
  // lacks WaitUntilReady.
  WriteText(work_ / "fendrel_agent_plugin_cfg.json", config.dump());
  InstallAgent("YUPA");
  MachineTool({"helpdesk-regid", "000456"});
  const auto body = Ask("/fendrel/regenerateregid");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(body["LegacyRegID"], "456");
  EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "GUID"), "E1");
  for (const char* service : {"PEXOYUPACTL", "PEXOScheduler", "PEXOPasswordVault"}) {
    EXPECT_TRUE(Runs(service)) << service;
  }
  // The settling pause and the help desk's time were waits for their
  // conditions, not fixed pauses.
  const auto waits = RecordedWaits(machine_);
  // The pause settings are the same as in the test with fixed pauses, where both lengths are
  // found, so their absence here comes from WaitUntilReady alone.
  EXPECT_EQ(std::find(waits.begin(), waits.end(), 3000), waits.end());
  EXPECT_EQ(std::find(waits.begin(), waits.end(), 7000), waits.end());
  const std::string log = Log();
  for (const char* wait :
       {"between the kill passes: ready after", "after the stop: ready after",
        "after QELHelpDesk.exe /registeragent: ready after", "for the new RegID: ready after"}) {
    EXPECT_NE(log.find(wait), std::string::npos) << wait;
  }
}

TEST_F(Regenerate, FailuresAreReGenerateRegIDNotifications) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> prepare;  // fendrel-machine commands
    bool installed;
    std::string description;
    bool stopped;  // whether the agent was stopped at all
  };
  // The first three rows fail while the agent is still untouched, the last two after it was
  // stopped. The commands write "regid" where the checks read "REGID", which is the same value
  // because registry names ignore case.
  const Row rows[] = {
      {"no legacy key", {}, false, "VOVARU Registry Not Found...1.0 is not installed", false},
      {"an empty regid",
       {{"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "regid", ""}},
       true,
       "Regid is empty...no need to regenerate Regid",
       false},
      {"no memberid",
       {{"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU", "memberid"}},
       true,
       std::string(kPlainFailure) +
           "Error getting memberID value. Error : The system cannot find the file specified.",
       false},
      {"REGID 0 after registration",
       {{"helpdesk-regid", "0"}},
       true,
       std::string(kPlainFailure) + "DcRegID Parsing error/ Not Valid DcRegID",
       true},
      {"the old REGID cannot be cleared",
       {{"reg", "refuse-writes", "--32", "HKLM\\SOFTWARE\\VOVARU", "on"}},
       true,
       std::string(kPlainFailure) + "Failed to clear REGID in registry Access is denied.",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUpMachine(false);
    if (row.installed) InstallAgent("YUPA");
    // Read before the row's commands run, so that the last row can compare the REGID after the
    // failure with the one the set-up gave.
    const std::string registered = LegacyValue("SOFTWARE\\VOVARU", "REGID");
    // These have to follow the installation: the memberid can be deleted only once the set-up has
    // written it, and writes may be refused only after the set-up is through with its own.
    for (const auto& command : row.prepare) MachineTool(command);

    const auto body = Ask("/fendrel/regenerateregid");
    EXPECT_EQ(body["action"], "reGenerateRegID");
    EXPECT_EQ(body["actionStatus"], "failure");
    EXPECT_EQ(body["statusDescription"], row.description);
    EXPECT_FALSE(body.contains("LegacyRegID"));
    // Works in both directions: a row that fails before the stop must record no wait at all, and a
    // row that stopped the agent must record at least one.
    EXPECT_EQ(RecordedWaits(machine_).empty(), !row.stopped);
    // The name is a plain character pointer; making one side a std::string compares the text
    // instead of the addresses.
    if (row.name == std::string("the old REGID cannot be cleared")) {
      // The help desk never ran and the old id is still there, reported as nothing.
      EXPECT_EQ(machine_.machine().Calls().value_or("").find("QELHelpDesk"), std::string::npos);
      EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "REGID"), registered);
    }
    // A regeneration that began and failed starts the agent again.
    EXPECT_EQ(Runs("PEXOYUPACTL"), row.installed);
    EXPECT_EQ(Runs("PEXOScheduler"), row.installed);
  }
}

// A regeneration that cannot finish after it cleared the REGID, the help desk
// failing or the plug-in killed while the help desk runs: nothing of the help
// desk acts afterwards, the agent has its old REGID back (a killed run's from
// the next request, before its route), and the next regeneration works.
TEST_F(Regenerate, ARegenerationThatCannotFinishLeavesTheAgentRegistered) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed while the help desk runs" : "the help desk fails");
    SetUpMachine(false);
    InstallAgent("YUPA");
    // Both rounds share one log. Removing it makes sure that the "is put back" line found at the
    // end was written in this round.
    std::filesystem::remove(program_.parent_path() / "fendrel_agent_plugin.log");
    const std::string registered = LegacyValue("SOFTWARE\\VOVARU", "REGID");
    ASSERT_NE(registered, "");
    if (killed) {
      // Slows the help desk so that it is still at work when the plug-in is killed.
      MachineTool({"slow", "QELHelpDesk.exe", "20"});
      // Started by hand because Ask returns only after the plug-in has ended, and this one must be
      // killed halfway.
      ChildProcess plugin(Command(), work_);
      plugin.Send(RouteRequest("/fendrel/regenerateregid", "E1"));
      // The kill has to wait for the help desk to appear, since the REGID is cleared before it
      // starts. A kill any earlier might find the old REGID still in place and leave nothing to
      // put back.
      ASSERT_TRUE(test::AwaitProgram("QELHelpDesk.exe", true));
      ::kill(plugin.pid(), SIGKILL);
      EXPECT_EQ(plugin.Finish().output, "");
      // The registry is read only once the help desk is gone; while it ran, it could still
      // register a number after the check.
      ASSERT_TRUE(test::AwaitProgram("QELHelpDesk.exe", false));
      // Ended with the plug-in, before it registered anything.
      EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "REGID"), "");
      MachineTool({"slow", "QELHelpDesk.exe", "0"});
    } else {
      MachineTool({"fail", "QELHelpDesk.exe", "on"});
      const auto body = Ask("/fendrel/regenerateregid");
      EXPECT_EQ(body["statusDescription"],
                std::string(kPlainFailure) + "DcRegID Parsing error/ Not Valid DcRegID");
      // Here the failing run puts the REGID back itself, before it answers. After a kill, that
      // falls to the next request.
      EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "REGID"), registered);
      EXPECT_TRUE(Runs("PEXOYUPACTL"));
      MachineTool({"fail", "QELHelpDesk.exe", "off"});
    }
    MachineTool({"helpdesk-regid", "000777"});
    const auto body = Ask("/fendrel/regenerateregid");
    EXPECT_EQ(body["actionStatus"], "success") << body;
    EXPECT_EQ(body["LegacyRegID"], "777");
    // Holds for both rounds, though different runs write the line: the failed request itself, or
    // the request that follows the killed one.
    EXPECT_NE(Log().find("the agent's REGID " + registered + " is put back"), std::string::npos);
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  }
}

TEST_F(Regenerate, AMissingHelpDeskIsRetriedWithAGrowingPause) {
  SetUpMachine(false);
  InstallAgent("YUPA");
  // Without the program the start itself fails, which is retried. A help desk that starts and then
  // fails ends in the DcRegID parsing error instead.
  std::filesystem::remove(LegacyFolder() / "QELHelpDesk.exe");
  const auto body = Ask("/fendrel/regenerateregid");
  EXPECT_EQ(body["statusDescription"],
            std::string(kPlainFailure) + "Failed to invoke qel helpdesk : after 2 retries");
  // Attempts 0, 1 and 2, with 2 and then 2 x 3 seconds between them.
  const auto waits = RecordedWaits(machine_);
  // Waits recorded before the pause after the stop are skipped, so the sequence is compared from a
  // known point.
  const auto stop = std::find(waits.begin(), waits.end(), 3000);
  ASSERT_NE(stop, waits.end());
  // Stops the test unless three waits are there, because the next check builds a range up to stop
  // + 3.
  ASSERT_GE(waits.end() - stop, 3);
  // The braces list three different pauses, whereas vector(3, 2000) in the check after it means
  // 2000 three times: two common services to register and one for the desktop.
  EXPECT_EQ(std::vector<long>(stop, stop + 3), (std::vector<long>{3000, 2000, 6000}));
  // Then the restart of the agent's services, 2 seconds before each.
  EXPECT_EQ(std::vector<long>(stop + 3, waits.end()), std::vector<long>(3, 2000));
  const std::string log = Log();
  EXPECT_NE(log.find("Failed Qelhelp desk. retrying after 2 seconds retrycount 0"),
            std::string::npos);
  EXPECT_NE(log.find("Failed Qelhelp desk. retrying after 6 seconds retrycount 1"),
            std::string::npos);
}

TEST_F(Regenerate, OnAServerTheDeviceListFollowsTheSetUpEdition) {
  struct Row {
    const char* name;
    std::optional<std::string> agentType;  // in the set-up settings; none: no such key
    // An empty text means that RegID is present without a number; a missing key would read as
    // "<missing>".
    std::string deviceListRegID;
  };
  // The installed agent is WIRA in all three rows and only the set-up settings differ, so the last
  // row shows that a named edition outweighs the system being a server.
  const Row rows[] = {
      {"the server edition", "WIRA", "000456"},
      {"no AgentType: the system decides", std::nullopt, "000456"},
      {"the desktop edition on a server", "YUPA", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUpMachine(true);
    InstallAgent("WIRA");
    // Replaces the whole file, so that without an agentType the section is left with no AgentType
    // key at all.
    WriteText(SetupSettings(),
              "[MACHINE_INFO]\r\n" + (row.agentType ? "AgentType=" + *row.agentType + "\r\n" : ""));
    MachineTool({"helpdesk-regid", "000456"});
    const auto body = Ask("/fendrel/regenerateregid");
    EXPECT_EQ(body["actionStatus"], "success") << body;
    EXPECT_EQ(body["LegacyRegID"], "456");
    EXPECT_EQ(IniValue(LegacyFolder() / "Configuration" / "DeviceList.ini", "STANDIN-PC", "RegID"),
              row.deviceListRegID);
  }
}

TEST_F(Regenerate, TheForcedRouteAppendsTheTime) {
  SetUpMachine(false);
  InstallAgent("YUPA");
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The time in the id is taken somewhere between the two readings. Both bounds are inclusive
  // because whole seconds are compared: with 100 before and 101 after, E1_100 and E1_101 both
  // pass.
  const auto before = now();
  const auto body = Ask("/fendrel/forceregenerateregid", "E1");
  const auto after = now();
  EXPECT_EQ(body["actionStatus"], "success") << body;
  const std::string registerID =
      IniValue(LegacyFolder() / "PexoMobile.ini", "MACHINE_INFO", "RegisterID");
  std::smatch match;
  // The whole id must match, so nothing may follow the digits. The test stops here on a mismatch,
  // as match[1] would have no number to convert.
  ASSERT_TRUE(std::regex_match(registerID, match, std::regex("E1_([0-9]+)"))) << registerID;
  EXPECT_GE(std::stoll(match[1]), before);
  EXPECT_LE(std::stoll(match[1]), after);
  EXPECT_EQ(LegacyValue("SOFTWARE\\VOVARU", "GUID"), registerID);
  EXPECT_NE(Log().find("Force Regid Regeneration handler started"), std::string::npos);

  // A failure says which route failed.
  MachineTool({"helpdesk-regid", "0"});
  EXPECT_EQ(Ask("/fendrel/forceregenerateregid")["statusDescription"],
            "Failed to generate force new RegID for machine: DcRegID Parsing error/ Not Valid "
            "DcRegID");
}

}  // namespace
}  // namespace fendrel::test
