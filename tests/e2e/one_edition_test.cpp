// The agent is of one edition after every install: its folder, the AgentType
// of its settings and of the set-up copy, its services; a switch that cannot
// go through leaves the status as it found it, and an agent found of two
// editions is installed again rather than taken as current.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/ini/ini.hpp"
#include "e2e/update_fixture.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

class OneEdition : public UpdateFixture {
 protected:
  std::string AgentType(const fs::path& settings) const {
    return ini::File::Parse(ReadFile(settings)).Get("MACHINE_INFO", "AgentType").value_or("");
  }
  fs::path SetUpSettings() const { return Legacy("Talvora/legacysetup/PexoMobile.ini"); }
  void SetStatus(const char* key, const nlohmann::json& value) {
    auto status = Status();
    status[key] = value;
    WriteStatus(status);
  }
};

TEST_F(OneEdition, AnAgentWhoseRegistrationNeverCameIsStillRemovedWhole) {
  // A first install cut short once its folder is in place: nothing of it is
  // registered, so the registry names no InstallationPath.
  const auto cutShort = [this] {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    WriteStatus({});
    MachineTool({"kill-at", "finished"});
    ASSERT_NE(Ask().exit_code, 0);
    MachineTool({"kill-at", ""});
    ASSERT_EQ(Version(), "YUPA 1\r\n");
  };

  SCOPED_TRACE("a switch to the server edition");
  cutShort();
  SetStatus("EnabledSetupType", "WIRA");
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(Version(), "WIRA 1\r\n");
  EXPECT_EQ(AgentType(Legacy("VOVARU/PexoMobile.ini")), "WIRA");
  EXPECT_EQ(AgentType(SetUpSettings()), "WIRA");
  EXPECT_TRUE(Runs("PEXOWIRACTL"));
  EXPECT_FALSE(Runs("PEXOYUPACTL"));
  EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));

  SCOPED_TRACE("an uninstall");
  cutShort();
  const auto removed = Route("/fendrel/uninstallBrevik");
  EXPECT_EQ(removed["actionStatus"], "success") << removed;
  EXPECT_FALSE(fs::exists(Legacy()));
}

TEST_F(OneEdition, ASwitchWhoseUninstallFailsLeavesTheStatusAsItWas) {
  InstallAgent("YUPA");
  const std::string yupa = ReadFile(packages_ / "yupa" / "VOVARU.md5");
  const nlohmann::json status = {{"CurrentMD5Value", yupa},
                                 {"SetupType", "YUPA"},
                                 {"IsVOVARUInstalled", true},
                                 {"EnabledSetupType", "WIRA"}};
  WriteStatus(status);
  MachineTool({"fail", "uninstall.exe", "on"});
  EXPECT_EQ(Body(Ask().output)["actionStatus"], "failure");
  EXPECT_EQ(Status(), status);
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
}

TEST_F(OneEdition, AnAgentFoundOfTwoEditionsIsInstalledAgain) {
  AgentOfItsOwn();
  ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
  ASSERT_TRUE(UpdateFixture::Ask().output.starts_with("HTTP/1.1 204"));
  // The other edition's name left in the installed settings (a write of a
  // switch that failed half way).
  auto file = ini::File::Parse(ReadFile(Legacy("VOVARU/PexoMobile.ini")));
  file.Set("MACHINE_INFO", "AgentType", "WIRA");
  WriteText(Legacy("VOVARU/PexoMobile.ini"), file.Render());

  const auto body = Body(UpdateFixture::Ask().output);
  EXPECT_EQ(body["action"], "reinstall");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(AgentType(Legacy("VOVARU/PexoMobile.ini")), "YUPA");
  EXPECT_EQ(AgentType(SetUpSettings()), "YUPA");
  ExpectUpdated();
  EXPECT_TRUE(UpdateFixture::Ask().output.starts_with("HTTP/1.1 204"));
}

}  // namespace
}  // namespace fendrel::test
