// The plug-in killed (SIGKILL) at each step of an update in turn, through the
// real binary: the next install request must bring the machine back to a
// running agent, with its identity and a status file that parses.

#include <gtest/gtest.h>

#include "common/ini/ini.hpp"
#include "e2e/install_fixture.hpp"
#include "plugin/model/update_steps.hpp"

namespace fendrel::test {
namespace {

class FaultInjection : public Install {
 protected:
  std::string Identity() const {
    return ini::File::Parse(ReadFile(Legacy("VOVARU/PexoMobile.ini")))
        .Get("MACHINE_INFO", "RegisterID")
        .value_or("<missing>");
  }
};

TEST_F(FaultInjection, AnUpdateKilledAtAnyStepIsFinishedByTheNextRequest) {
  for (const std::string_view name : model::step::kUpdate) {
    const std::string step(name);
    SCOPED_TRACE(step);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    InstallAgent("YUPA");
    // The agent's identity, which only its own settings file holds.
    auto settings = ini::File::Parse(ReadFile(Legacy("VOVARU/PexoMobile.ini")));
    settings.Set("MACHINE_INFO", "RegisterID", "endpoint-42");
    WriteText(Legacy("VOVARU/PexoMobile.ini"), settings.Render());
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
    const std::string update = Publish("YUPA", 2);

    MachineTool({"kill-at", step});
    const auto killed = Ask();
    EXPECT_EQ(killed.output, "");  // no answer: it died
    EXPECT_NO_THROW(Status());

    MachineTool({"kill-at", ""});
    const auto outcome = Ask();
    const bool answered = outcome.output.starts_with("HTTP/1.1 204") ||
                          Body(outcome.output)["actionStatus"] == "success";
    EXPECT_TRUE(answered) << outcome.output;
    EXPECT_EQ(Version(), "YUPA 2\r\n");
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    EXPECT_EQ(Identity(), "endpoint-42");
    EXPECT_EQ(Status()["CurrentMD5Value"], update);
    EXPECT_EQ(Status()["IsVOVARUInstalled"], true);
    EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARU.swapping")));
  }
}

TEST_F(FaultInjection, ASwitchKilledAtAStepEndsWithTheAgentOfOneEdition) {
  // Between the uninstall and the install, in the unpacking, and with the new
  // folder in place but nothing of it registered.
  for (const char* step : {"downloaded", "unpacking", "finished"}) {
    SCOPED_TRACE(step);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    InstallAgent("YUPA");
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)},
                 {"SetupType", "YUPA"},
                 {"IsVOVARUInstalled", true},
                 {"EnabledSetupType", "WIRA"}});
    MachineTool({"kill-at", step});
    EXPECT_EQ(Ask().output, "");
    MachineTool({"kill-at", ""});

    const auto outcome = Ask();
    EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << outcome.output;
    EXPECT_EQ(Version(), "WIRA 1\r\n");
    for (const char* settings : {"VOVARU/PexoMobile.ini", "Talvora/legacysetup/PexoMobile.ini"}) {
      EXPECT_EQ(ini::File::Parse(ReadFile(Legacy(settings))).Get("MACHINE_INFO", "AgentType"),
                "WIRA")
          << settings;
    }
    EXPECT_TRUE(Runs("PEXOWIRACTL") && Runs("PEXOScheduler"));
    EXPECT_FALSE(Runs("PEXOYUPACTL"));
    EXPECT_EQ(Status()["SetupType"], "WIRA");
    EXPECT_EQ(Status()["CurrentMD5Value"], ReadFile(packages_ / "wira" / "VOVARU.md5"));
    EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARU.swapping")));
  }
}

TEST_F(FaultInjection, AStaleBackupBesideAnUninstalledAgentIsNoSwapInProgress) {
  // An old backup left from long ago, no agent: a fresh install, the backup
  // never taken for the agent, its identity or its state.
  std::filesystem::create_directories(Legacy("VOVARUBKP/Configuration"));
  WriteText(Legacy("VOVARUBKP/version.txt"), "YUPA 0\r\n");
  WriteText(Legacy("VOVARUBKP/PexoMobile.ini"), "[MACHINE_INFO]\r\nRegisterID=stale-id\r\n");
  WriteText(Legacy("VOVARUBKP/Configuration/stale.txt"), "stale state");
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_NE(Identity(), "stale-id");
  EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARU/Configuration/stale.txt")));
  EXPECT_EQ(ReadFile(Legacy("VOVARUBKP/version.txt")), "YUPA 0\r\n");
}

}  // namespace
}  // namespace fendrel::test
