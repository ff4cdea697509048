// The update's hard cases through the real binary: a backup left by an earlier
// update is never taken for the agent, an update cut short is undone by
// whichever request comes next, a recovery that cannot finish says so and
// keeps everything, and a fault inside a step reverts like a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "e2e/update_fixture.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

using UpdateSafety = UpdateFixture;

TEST_F(UpdateSafety, ABackupOfAnEarlierUpdateNeverFeedsAFreshInstall) {
  struct Row {
    const char* name;
    // Removes the updated agent, then installs one; the last answer.
    std::function<nlohmann::json()> removeThenInstall;
    const char* version;
    const char* agentType;
  };
  // Nothing runs while the table is built; the lambdas act later, after the update has left its
  // backup. The edition switch expects WIRA 1 because AgentOfItsOwn publishes a version 2 of YUPA
  // only.
  const Row rows[] = {
      {"the uninstall route, then an install",
       [this] {
         EXPECT_EQ(Route("/fendrel/uninstallBrevik")["actionStatus"], "success");
         EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
         return Body(Ask().output);
       },
       "YUPA 2\r\n", "YUPA"},
      {"an edition switch",
       [this] {
         // The status is read, changed in one field and written back, so what the update recorded
         // in the others stays.
         auto status = Status();
         status["EnabledSetupType"] = "WIRA";
         WriteStatus(status);
         return Body(Ask().output);
       },
       "WIRA 1\r\n", "WIRA"},
      {"a site move", [this] { return Move(); }, "YUPA 2\r\n", "YUPA"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentOfItsOwn();
    // The update carries the identity and the named state over, and leaves
    // version 1 behind in the backup.
    ASSERT_EQ(Body(Ask().output)["actionStatus"], "success");
    // These are the preconditions of the checks below: unless the identity and the file exist now,
    // in the agent and the backup, their absence later would prove nothing.
    ASSERT_EQ(Setting("RegisterID"), kIdentity);
    ASSERT_TRUE(fs::exists(Legacy("VOVARU/Configuration/old-only.txt")));
    ASSERT_TRUE(fs::exists(Legacy("VOVARUBKP/Configuration/old-only.txt")));

    const auto body = row.removeThenInstall();
    EXPECT_EQ(body["actionStatus"], "success") << body;
    EXPECT_EQ(Version(), row.version);
    EXPECT_EQ(Setting("AgentType"), row.agentType);
    // Setting gives "<missing>" for an absent key, so both a new identity and none at all pass;
    // only the old one fails.
    EXPECT_NE(Setting("RegisterID"), kIdentity);
    EXPECT_NE(Setting("DCRegId"), "D-1");
    EXPECT_FALSE(fs::exists(Legacy("VOVARU/Configuration/old-only.txt")));
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_TRUE(Runs(row.agentType == std::string("YUPA") ? "PEXOYUPACTL" : "PEXOWIRACTL"));
    EXPECT_FALSE(JournalLeft());
  }
}

TEST_F(UpdateSafety, AnUpdateCutShortIsUndoneByWhicheverRequestComesNext) {
  struct NextRequest {
    const char* name;
    std::function<nlohmann::json()> ask;
    const char* status;
    // What the machine holds afterwards, the undone update aside.
    std::function<void()> check;
  };
  const auto oldAgentRuns = [this] {
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  };
  const NextRequest routes[] = {
      {"an install whose MD5 fetch fails",
       [this] {
         // Without the MD5 file the install fails after the recovery, so version 1 stays visible.
         // With it, the same request would go on to version 2.
         fs::remove(packages_ / "yupa" / "VOVARU.md5");
         return Body(Ask().output);
       },
       "failure", oldAgentRuns},
      {"a regeneration", [this] { return Route("/fendrel/regenerateregid"); }, "success",
       [this] {
         EXPECT_EQ(Version(), "YUPA 1\r\n");
         // E1 is the Private-Endpoint value that Route sends, so the restored agent has taken its
         // new identity from this request.
         EXPECT_EQ(Setting("RegisterID"), "E1");
         EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
       }},
      {"an uninstall", [this] { return Route("/fendrel/uninstallBrevik"); }, "success",
       [this] {
         // The restored agent removed by its own uninstaller: folder, key, services.
         EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
         EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
         EXPECT_EQ(MachineTool({"reg", "get", "--32", "HKLM\\SOFTWARE\\VOVARU"}, std::nullopt)
                       .find("InstallationPath"),
                   std::string::npos);
         EXPECT_FALSE(Runs("PEXOYUPACTL"));
       }},
      {"a site move", [this] { return Move(); }, "success",
       [this] {
         // The move installs the published package after the undo, hence version 2 and not the
         // restored version 1.
         EXPECT_EQ(Version(), "YUPA 2\r\n");
         EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
       }},
  };
  // Five steps with four routes make 20 cases, each starting from a fresh machine.
  for (const char* step : {"stopped", "renamed", "unpacking", "unpacked", "uninstall-data"}) {
    for (const NextRequest& route : routes) {
      SCOPED_TRACE(std::string(step) + ", then " + route.name);
      AgentOfItsOwn();
      MachineTool({"kill-at", step});
      ASSERT_EQ(Ask().output, "");  // killed
      // Cleared before the next request, which could otherwise be killed at the same step instead
      // of recovering.
      MachineTool({"kill-at", ""});
      const auto body = route.ask();
      EXPECT_EQ(body["actionStatus"], route.status) << body;
      route.check();
      // Holds for the failed install too: its failure concerns the new install, not the undoing of
      // the old update.
      EXPECT_FALSE(JournalLeft());
    }
  }
}

TEST_F(UpdateSafety, ARecoveryThatCannotFinishKeepsTheBackupAndSaysSo) {
  AgentOfItsOwn();
  // This step is chosen because it leaves a partly filled VOVARU.unpacking folder, which the
  // recovery has to delete.
  MachineTool({"kill-at", "unpacking"});
  ASSERT_EQ(Ask().output, "");
  MachineTool({"kill-at", ""});
  // A file of the half-unpacked folder held open: the folder cannot go.
  fs::path held;
  // The last regular file found is kept; any one will do, since a single locked file holds the
  // folder.
  for (const auto& entry : fs::recursive_directory_iterator(Legacy("VOVARU.unpacking"))) {
    if (entry.is_regular_file()) held = entry.path();
  }
  ASSERT_FALSE(held.empty());
  const std::string windowsPath = "C:\\Program Files (x86)\\VOVARU.unpacking\\" +
                                  fs::relative(held, Legacy("VOVARU.unpacking")).generic_string();
  MachineTool({"lock", windowsPath, "on"});

  // Both requests run, in this order, before the loop body starts. The checks on the backup and
  // the journal therefore see the machine after two failed recoveries in both passes.
  for (const auto& body : {Body(Ask().output), Route("/fendrel/uninstallBrevik")}) {
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    const std::string description = body["statusDescription"];
    EXPECT_NE(description.find("could not be undone"), std::string::npos) << description;
    EXPECT_NE(description.find("VOVARUBKP"), std::string::npos) << description;
    // Nothing else touched: the old agent waits in the backup, on record.
    EXPECT_EQ(ReadFile(Legacy("VOVARUBKP/version.txt")), "YUPA 1\r\n");
    EXPECT_TRUE(JournalLeft());
  }
  EXPECT_EQ(Log().find(" Vovaru backup removed"), std::string::npos);

  MachineTool({"lock", windowsPath, "off"});
  // With the file released, one request does both jobs: it undoes the old update, then carries out
  // a new one. That is why version 2 appears together with the old identity.
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_EQ(Setting("RegisterID"), kIdentity);
  EXPECT_FALSE(JournalLeft());
}

TEST_F(UpdateSafety, AFaultInsideAStepIsRevertedLikeAFailure) {
  for (const char* step : {"renamed", "unpacking", "unpacked", "uninstall-data"}) {
    SCOPED_TRACE(step);
    AgentOfItsOwn();
    // With --throw the process lives on after the fault, so the same run reverts the update and
    // answers; no second request is needed, unlike after a kill.
    MachineTool({"kill-at", "--throw", step});
    const auto body = Body(Ask().output);
    MachineTool({"kill-at", ""});
    // The action the prerequisites chose, and the step's own failure text.
    EXPECT_EQ(body["action"], "reinstall");
    EXPECT_EQ(body["actionStatus"], "failure");
    const std::string description = body["statusDescription"];
    EXPECT_TRUE(description.starts_with("Failed to install Brevik with err: Failed to "))
        << description;
    EXPECT_NE(description.find("fault injected at the step"), std::string::npos) << description;
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    // Version 1 is back in its own folder, so neither a backup nor a journal may remain.
    EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
    EXPECT_FALSE(JournalLeft());
  }
}

TEST_F(UpdateSafety, AnAgentAtTheRootOfADriveIsInstalledAndUpdated) {
  // Only the registry value is set, no agent is installed: the first request installs into that
  // folder and the second updates it.
  MachineTool({"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "InstallationPath", "C:\\VOVARU\\"});
  auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(ReadFile(machine_.Drive("VOVARU/version.txt")), "YUPA 1\r\n");
  // Published between the two requests, so that the second finds a package other than the
  // installed one.
  Publish("YUPA", 2);
  body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(ReadFile(machine_.Drive("VOVARU/version.txt")), "YUPA 2\r\n");
  // The backup is made beside the agent's folder, here directly under the drive's root.
  EXPECT_EQ(ReadFile(machine_.Drive("VOVARUBKP/version.txt")), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
}

}  // namespace
}  // namespace fendrel::test
