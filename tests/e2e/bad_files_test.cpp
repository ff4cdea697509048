// Files on the machine that are damaged or not what they should be, met by a
// whole update through the real binary: each is reported in the log, and
// nothing the agent needs is lost or rewritten on a guess.

#include <gtest/gtest.h>

#include "common/ini/ini.hpp"
#include "e2e/install_fixture.hpp"

namespace fendrel::test {
namespace {

class BadFiles : public Install {
 protected:
  // An installed agent of version 1 whose update, version 2, is published.
  void UpdatePending() {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    InstallAgent("YUPA");
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
    Publish("YUPA", 2);
  }
  std::filesystem::path MoveSiteFile() const {
    return machine_.Drive(
        "Program Files (x86)/Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json");
  }
};

TEST_F(BadFiles, AnUpdateGoesOnAndKeepsWhatItCannotRead) {
  const std::string strayBytes = std::string("\xef\xbb\xbf\x00\xff[MACHINE_INFO\r\n", 19) +
                                 "RegisterID\r\n=no key\r\n\x01\x02\x03";
  struct Row {
    const char* name;
    std::function<void()> damage;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"the agent's settings file is stray bytes",
       [&] { WriteText(Legacy("VOVARU/PexoMobile.ini"), strayBytes); },
       [&] {
         // Carried over to the new version byte for byte: the plug-in never
         // rewrites a file it cannot make sense of.
         EXPECT_EQ(ReadFile(Legacy("VOVARU/PexoMobile.ini")), strayBytes);
       }},
      {"the move-site record is not JSON", [&] { WriteText(MoveSiteFile(), "{\"IsMoveSite"); },
       [&] {
         EXPECT_NE(Log().find("Failed to read move site file "), std::string::npos) << Log();
         EXPECT_EQ(ReadFile(MoveSiteFile()), "{\"IsMoveSite");
       }},
      {"the move-site record has a member of the wrong type",
       [&] { WriteText(MoveSiteFile(), R"({"IsMoveSiteInitiated": "yes", "MoveToSite": 7})"); },
       [&] {
         EXPECT_NE(Log().find("cannot read string into \"IsMoveSiteInitiated\""), std::string::npos)
             << Log();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdatePending();
    row.damage();
    const auto outcome = Ask();
    const auto body = Body(outcome.output);
    EXPECT_EQ(body["action"], "reinstall") << outcome.output;
    EXPECT_EQ(body["actionStatus"], "success") << outcome.output;
    EXPECT_EQ(Version(), "YUPA 2\r\n");
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    row.check();
  }
}

}  // namespace
}  // namespace fendrel::test
