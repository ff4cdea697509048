// Installs and updates with WaitUntilReady, through the real binary: the
// same agent, services, identity and state as with the fixed pauses, the
// waits ended by what they wait for.

#include <gtest/gtest.h>

#include "e2e/install_fixture.hpp"
#include "platform/registry.hpp"

namespace fendrel::test {
namespace {

class Readiness : public Install {};

TEST_F(Readiness, AnInstallAndAnUpdateLeaveWhatTheFixedPausesLeave) {
  Configure([](auto& config) {
    config["WaitUntilReady"] = true;
    config["LegacyProcesses"] = {"PEXOTray.exe"};
    config["LegacyExecuatbles"] = {"PEXOTray.exe"};
  });
  const auto install = Ask();
  EXPECT_EQ(Body(install.output)["actionStatus"], "success") << install.output;
  const auto regID = [] {
    auto key =
        platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, "SOFTWARE\\VOVARU",
                                    platform::RegistryAccess::kQuery, platform::RegistryView::k32);
    return key ? key->GetString("REGID").value_or("") : std::string();
  };
  EXPECT_FALSE(regID().empty());
  // The agent's identity, which only its own settings file holds.
  const auto settings = Legacy("VOVARU/PexoMobile.ini");
  std::string text = ReadFile(settings);
  const auto at = text.find("RegisterID");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('\r', at) - at, "RegisterID=endpoint-42");
  WriteText(settings, text);

  Publish("YUPA", 2);
  const auto update = Ask();
  EXPECT_EQ(Body(update.output)["action"], "reinstall") << update.output;
  EXPECT_EQ(Body(update.output)["actionStatus"], "success") << update.output;
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler") && Runs("PEXOPasswordVault"));
  EXPECT_FALSE(regID().empty());
  EXPECT_NE(ReadFile(settings).find("RegisterID=endpoint-42"), std::string::npos);
  EXPECT_EQ(Status()["IsVOVARUInstalled"], true);
  const std::string log = Log();
  for (const char* wait :
       {"between the kill passes: ready after",
        "after PEXOYUPACTL.exe /installservice: ready after", "after PEXOTray.exe: ready after",
        "after QELHelpDesk.exe /registeragent: ready after",
        "after InstWebroot.exe AGENTSETUP: ready after",
        "before the service checks: ready after"}) {
    EXPECT_NE(log.find(wait), std::string::npos) << wait;
  }
  // No 15 s, 30 s, 10 s or 5 s pause remains a fixed wait.
  for (const long wait : RecordedWaits(machine_)) EXPECT_LE(wait, 2000);
}

}  // namespace
}  // namespace fendrel::test
