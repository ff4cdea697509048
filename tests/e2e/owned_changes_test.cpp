// Changes that are a request's own, through the real binary: a second
// plug-in leaves an update under way alone, a journal nobody can read or
// prove touches nothing, recovery keeps an agent it did not unpack or that
// the set-up installed into the folder it did, a stop cut short is started
// again (even when its journal cannot be removed), a move or an edition switch
// keeps the agent when its new package is refused, and the programs a killed
// plug-in waited for end with it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "e2e/update_fixture.hpp"
#include "platform/identity.hpp"
#include "platform/process.hpp"
#include "support/named_process.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

class OwnedChanges : public UpdateFixture {
 protected:
  OwnedChanges() {
    Configure([](nlohmann::json& config) {
      config["pluginPath"]["forceregenerateregid"] = "/fendrel/forceregenerateregid";
    });
  }

  // Every file under Program Files (x86) with its content, and every service's
  // state: what a request that touches nothing leaves as it was.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> seen;
    const fs::path root = Legacy("");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = fs::relative(entry.path(), root).string();
      if (name.starts_with("Talvora")) continue;  // the plug-in's own files and log
      seen[name] = entry.is_regular_file() ? ReadFile(entry.path()) : "DIR";
    }
    for (const char* service : {"PEXOYUPACTL", "PEXOScheduler", "PEXOPasswordVault", "PEXOappr"}) {
      seen[std::string("service ") + service] = Runs(service) ? "running" : "not running";
    }
    return seen;
  }
  nlohmann::json Ask(const std::string& route) {
    return route == "install" ? Body(UpdateFixture::Ask().output)
           : route == "move"  ? Move()
                              : Route("/fendrel/" + route);
  }
};

constexpr const char* kRoutes[] = {"install", "uninstallBrevik", "regenerateregid",
                                   "forceregenerateregid", "move"};
const std::map<std::string, std::string> kFailureTexts = {
    {"install", "Failed to install Brevik with err: "},
    {"uninstallBrevik", "Failed to uninstall Brevik with error : "},
    {"regenerateregid", "Failed to generate new regid for clone machine: "},
    {"forceregenerateregid", "Failed to generate force new RegID for machine: "},
    {"move", "Failed to move agent with err: "},
};

TEST_F(OwnedChanges, ASecondPluginTouchesNothingWhileAnUpdateIsUnderWay) {
  // Each step the update keeps its journal through, against each route; and
  // before the journal begins, once the package is checked: the second one
  // neither fetches its own over it nor acts on a decision of its own.
  const std::pair<const char*, const char*> rows[] = {
      {"downloaded", "install"},
      {"downloaded", "uninstallBrevik"},
      {"stopping", "regenerateregid"},
      {"stopped", "uninstallBrevik"},
      {"renamed", "install"},
      {"unpacking", "move"},
      {"unpacked", "forceregenerateregid"},
      {"uninstall-data", "uninstallBrevik"},
  };
  for (const auto& [step, route] : rows) {
    SCOPED_TRACE(std::string(step) + ", then " + route);
    AgentOfItsOwn();
    // Small enough that the second plug-in's wait for the machine-wide mutex
    // ends while the first one holds it.
    MachineTool({"wait-scale", "0.0001"});
    MachineTool({"kill-at", "--pause", step});
    const auto first = StartInstall("first");
    ASSERT_TRUE(Paused());
    const auto before = Snapshot();
    const auto body = Ask(route);
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    EXPECT_NE(body.value("statusDescription", "")
                  .find("an update of the legacy agent by request first is under way"),
              std::string::npos)
        << body;
    EXPECT_EQ(Snapshot(), before);

    const auto outcome = Resume(*first);
    EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << outcome.output;
    ExpectUpdated();
    EXPECT_EQ(Status()["CurrentMD5Value"], ReadFile(packages_ / "yupa" / "VOVARU.md5"));
  }
}

TEST_F(OwnedChanges, AJournalThatCannotBeProvedNeverBringsTheOldBackupBack) {
  AgentOfItsOwn();
  ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
  ASSERT_EQ(ReadFile(Legacy("VOVARUBKP/version.txt")), "YUPA 1\r\n");
  const fs::path journal = Legacy("VOVARU.swapping");
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: no journal
    bool refused;                     // else recovered: the journal goes, nothing else
  };
  const Row rows[] = {
      {"no journal, a temporary of one", std::nullopt, false},
      {"empty", "", true},
      {"an unknown kind", "kind=stopp\r\nowner=1:gone:1\r\n", true},
      {"another kind of file",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00\xff\xfe",
                   10),
       true},
      {"no owner", "kind=backed-up\r\nupdate=u\r\nstep=renamed\r\n", true},
      {"an older marker naming another folder", "C:\\Elsewhere\\VOVARUBKP\r\n", true},
      {"an owner that still runs",
       "kind=backed-up\r\nupdate=u\r\nowner=" + platform::CurrentProcessIdentity() + "\r\n", true},
      {"a backup it did not make",
       "kind=backed-up\r\nupdate=u\r\nowner=1:gone:1\r\nold-folder=1:1\r\nnew-folder=2:2\r\n",
       false},
  };
  // Journal writes cut short by a plug-in that is gone, and one under way in a
  // plug-in that runs (this process: the live owner of its row).
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path deadWrite = Legacy("VOVARU.swapping." + std::to_string(gone) + "-0.tmp");
  const fs::path liveWrite = Legacy("VOVARU.swapping." + std::to_string(::getpid()) + "-0.tmp");
  for (const Row& row : rows) {
    for (const char* route : kRoutes) {
      SCOPED_TRACE(std::string(row.name) + ", then " + route);
      if (row.text) WriteText(journal, *row.text);
      WriteText(deadWrite, "kind=stop");
      WriteText(liveWrite, "kind=sto");
      const auto body = Ask(route);
      if (row.refused) {
        EXPECT_EQ(body["actionStatus"], "failure") << body;
        // Refused before the route, in the route's own words.
        EXPECT_TRUE(body.value("statusDescription", "").starts_with(kFailureTexts.at(route)))
            << body;
        EXPECT_TRUE(fs::exists(journal));
      } else if (row.text) {
        EXPECT_FALSE(fs::exists(journal));
      }
      // The running agent is never replaced by the backup an earlier update left.
      if (std::string_view(route) != "uninstallBrevik" || row.refused) {
        EXPECT_EQ(Version(), "YUPA 2\r\n");
        EXPECT_TRUE(Runs("PEXOYUPACTL"));
      }
      EXPECT_EQ(ReadFile(Legacy("VOVARUBKP/version.txt")), "YUPA 1\r\n");
      // Whatever the journal, a write whose writer is gone is left over; one
      // under way is its writer's.
      EXPECT_FALSE(fs::exists(deadWrite));
      EXPECT_TRUE(fs::exists(liveWrite));
      fs::remove(journal);
      if (!fs::exists(Legacy("VOVARU"))) {
        // The uninstall did its job: the updated agent goes back for the next row.
        ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
        ASSERT_EQ(Version(), "YUPA 2\r\n");
      }
    }
  }
}

TEST_F(OwnedChanges, AnAgentInstalledAfterAFreshInstallWasCutShortStays) {
  struct Row {
    const char* route;
    std::function<void(const nlohmann::json&)> check;
  };
  const Row rows[] = {
      {"install",
       [this](const nlohmann::json& body) {
         EXPECT_EQ(body["actionStatus"], "success") << body;
         EXPECT_EQ(Version(), "YUPA 1\r\n");
         EXPECT_TRUE(Runs("PEXOYUPACTL"));
       }},
      {"uninstallBrevik",
       [this](const nlohmann::json& body) {
         // A success that is true: the agent's own uninstaller removed it all.
         EXPECT_EQ(body["actionStatus"], "success") << body;
         EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
         EXPECT_FALSE(Runs("PEXOYUPACTL"));
         EXPECT_EQ(MachineTool({"reg", "get", "--32", "HKLM\\SOFTWARE\\VOVARU"}, std::nullopt)
                       .find("InstallationPath"),
                   std::string::npos);
       }},
      {"regenerateregid",
       [this](const nlohmann::json& body) {
         EXPECT_EQ(body["actionStatus"], "success") << body;
         EXPECT_EQ(Setting("RegisterID"), "E1");
         EXPECT_TRUE(Runs("PEXOYUPACTL"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    WriteStatus({});
    MachineTool({"kill-at", "unpacking"});
    ASSERT_EQ(UpdateFixture::Ask().output, "");  // killed half way through unpacking
    MachineTool({"kill-at", ""});
    ASSERT_TRUE(JournalLeft());
    InstallAgent("YUPA");  // the agent's own set-up, by hand
    row.check(Ask(row.route));
    EXPECT_FALSE(JournalLeft());
    EXPECT_FALSE(fs::exists(Legacy("VOVARU.unpacking")));
  }
}

TEST_F(OwnedChanges, TheSetUpRunIntoTheFolderOfAFreshInstallCutShortIsKept) {
  // The set-up writes into the folder the update made and left on record (on
  // this file system even a folder removed and made again has its identity).
  for (const char* step : {"unpacked", "uninstall-data", "carried-over"}) {
    SCOPED_TRACE(step);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    WriteStatus({});
    MachineTool({"kill-at", step});
    ASSERT_EQ(UpdateFixture::Ask().output, "");  // killed with the new folder in place
    MachineTool({"kill-at", ""});
    ASSERT_TRUE(JournalLeft());
    ASSERT_TRUE(fs::exists(Legacy("VOVARU/.fendrel-update-mark")));
    InstallAgent("YUPA");  // the agent's own set-up, by hand
    const auto body = Ask("regenerateregid");
    EXPECT_EQ(body["actionStatus"], "success") << body;
    EXPECT_EQ(Setting("RegisterID"), "E1");
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    EXPECT_FALSE(fs::exists(Legacy("VOVARU/.fendrel-update-mark")));
    EXPECT_FALSE(JournalLeft());
    EXPECT_NE(Log().find("an agent was installed into it since"), std::string::npos);
  }
}

TEST_F(OwnedChanges, AStopCutShortIsStartedAgainByTheNextInstall) {
  struct Row {
    const char* name;
    std::function<void()> cutShort;
  };
  const auto killed = [this](const char* step) {
    MachineTool({"kill-at", step});
    EXPECT_EQ(Route("/fendrel/regenerateregid"), nullptr);  // no answer: killed
    MachineTool({"kill-at", ""});
    EXPECT_TRUE(JournalLeft());
  };
  const Row rows[] = {
      {"a regeneration killed during its stop", [&] { killed("stopping"); }},
      {"a regeneration killed once stopped", [&] { killed("stopped"); }},
      {"a regeneration killed before its services start", [&] { killed("registering"); }},
      {"services stopped by hand",
       [this] {
         for (const char* service : {"PEXOScheduler", "PEXOPasswordVault"}) {
           MachineTool({"svc", "set-state", service, "stopped"});
         }
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    WriteStatus({});
    ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
    row.cutShort();
    // Nothing to install, but nothing left stopped either.
    EXPECT_TRUE(UpdateFixture::Ask().output.starts_with("HTTP/1.1 204 No Content\r\n"));
    for (const char* service : {"PEXOYUPACTL", "PEXOScheduler", "PEXOPasswordVault"}) {
      EXPECT_TRUE(Runs(service)) << service;
    }
    EXPECT_FALSE(JournalLeft());
  }
}

TEST_F(OwnedChanges, AMoveOrAnEditionSwitchKeepsTheAgentWhenItsPackageIsRefused) {
  struct Refusal {
    const char* name;
    std::function<void(const fs::path& folder)> apply;
    const char* description;  // in the failure's description
  };
  const Refusal refusals[] = {
      {"not served", [](const fs::path& folder) { fs::remove(folder / "VOVARU.zip"); },
       "Powershell failed to download file VOVARU.zip"},
      {"a digest that does not match",
       [](const fs::path& folder) {
         WriteText(folder / "VOVARU.zip.MD5", "0123456789abcdef0123456789abcdef");
       },
       "Powershell failed to download file VOVARU.zip"},
      {"signed by another publisher",
       [this](const fs::path& folder) {
         const std::string edition = folder.filename() == "wira" ? "WIRA" : "YUPA";
         MachineTool({"package", "--edition", edition, "--version", "2", "--out", folder.string(),
                      "--sign", PublisherPrivateKey("b").string()});
         Configure([](auto& config) { config["PackageSigningKeys"] = {PublisherKey("a")}; });
       },
       "does not verify with any of the 1 configured keys"},
  };
  for (const bool switchEdition : {false, true}) {
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(std::string(switchEdition ? "an edition switch, " : "a move, ") + refusal.name);
      MachineTool({"init", "--force", machine_.root().string()});
      MachineTool({"wait-scale", "0"});
      Configure([](auto& config) { config.erase("PackageSigningKeys"); });
      WriteStatus({});
      Publish("YUPA", 1);
      Publish("WIRA", 1);
      ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
      // A new package is published, and refused.
      const std::string edition = switchEdition ? "WIRA" : "YUPA";
      Publish(edition, 2);
      refusal.apply(packages_ / (switchEdition ? "wira" : "yupa"));
      nlohmann::json body;
      if (switchEdition) {
        auto status = Status();
        status["EnabledSetupType"] = "WIRA";
        WriteStatus(status);
        body = Body(UpdateFixture::Ask().output);
      } else {
        body = Move();
      }
      EXPECT_EQ(body["actionStatus"], "failure") << body;
      EXPECT_NE(body.value("statusDescription", "").find(refusal.description), std::string::npos)
          << body;
      EXPECT_EQ(Version(), "YUPA 1\r\n");
      EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
      if (switchEdition) {
        EXPECT_EQ(Status()["SetupType"], "YUPA");
      } else {
        // Nothing was removed: the move waits for the next install request.
        const auto record = nlohmann::json::parse(
            ReadFile(Legacy("Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json")));
        EXPECT_EQ(record["IsMoveSiteInitiated"], true);
      }
    }
  }
}

TEST_F(OwnedChanges, AJournalThatCannotBeRemovedAfterARevertSaysJustThat) {
  AgentOfItsOwn();
  MachineTool({"lock", "C:\\Program Files (x86)\\VOVARU.swapping", "on"});
  MachineTool({"kill-at", "--throw", "unpacked"});
  auto body = Body(UpdateFixture::Ask().output);
  MachineTool({"kill-at", ""});
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  EXPECT_NE(Log().find("the folders were reverted, but"), std::string::npos);
  for (const char* route : {"install", "regenerateregid"}) {
    SCOPED_TRACE(route);
    body = Ask(route);
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    const std::string description = body.value("statusDescription", "");
    EXPECT_NE(description.find("was undone, but its journal"), std::string::npos) << description;
    EXPECT_EQ(description.find("could not be undone"), std::string::npos) << description;
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    EXPECT_TRUE(Runs("PEXOYUPACTL"));
  }
  MachineTool({"lock", "C:\\Program Files (x86)\\VOVARU.swapping", "off"});
  EXPECT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_FALSE(JournalLeft());
}

TEST_F(OwnedChanges, AStopCutShortWhoseJournalCannotBeRemovedLeavesTheAgentRunning) {
  // Cut short with the agent stopped and nothing else changed; the journal is
  // then held open, so the next request cannot remove it.
  const std::pair<const char*, const char*> rows[] = {
      {"regenerateregid", "install"},
      {"install", "regenerateregid"},
  };
  const std::string journal = "C:\\Program Files (x86)\\VOVARU.swapping";
  for (const auto& [killed, next] : rows) {
    SCOPED_TRACE(std::string(killed) + " killed once stopped, then " + next);
    AgentOfItsOwn();
    fs::remove(program_.parent_path() / "fendrel_agent_plugin.log");
    MachineTool({"kill-at", "stopped"});
    EXPECT_EQ(Ask(killed), nullptr);  // no answer: killed
    MachineTool({"kill-at", ""});
    ASSERT_TRUE(JournalLeft());
    ASSERT_FALSE(Runs("PEXOYUPACTL") || Runs("PEXOScheduler"));
    MachineTool({"lock", journal, "on"});
    const auto body = Ask(next);
    // Honest about the journal, and the agent runs all the same.
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    EXPECT_NE(body.value("statusDescription", "").find("was undone, but its journal"),
              std::string::npos)
        << body;
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    EXPECT_NE(Log().find("the legacy services started again; its journal"), std::string::npos);
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    MachineTool({"lock", journal, "off"});
  }
}

TEST_F(OwnedChanges, TheServiceInstallOfAKilledPluginEndsWithIt) {
  // A fresh install killed while a service executable installs its service.
  MachineTool({"init", "--force", machine_.root().string()});
  MachineTool({"wait-scale", "0"});
  WriteStatus({});
  MachineTool({"slow", "PEXOScheduler.exe", "20"});
  const auto plugin = StartInstall("k1");
  ASSERT_TRUE(test::AwaitProgram("PEXOScheduler.exe", true));
  ::kill(plugin->pid(), SIGKILL);
  EXPECT_EQ(plugin->Finish().output, "");
  ASSERT_TRUE(test::AwaitProgram("PEXOScheduler.exe", false));
  // Ended before its work: one that had gone on would have installed the
  // service, whatever became of its folder since.
  auto scheduler = platform::ServiceControl::Connect("PEXOScheduler");
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_FALSE(scheduler->QueryState().has_value());
}

TEST_F(OwnedChanges, AMachineWithoutDrivesHasNoJournalToRefuseOn) {
  // No stand-in machine: no drive, so no journal, and every route answers as
  // it would without one.
  const std::pair<const char*, const char*> rows[] = {
      {"/fendrel/uninstallBrevik", "Brevik Uninstalled successfully"},
      {"/fendrel/regenerateregid", "VOVARU Registry Not Found...1.0 is not installed"},
      {"/fendrel/installBrevik", "No Talvora installation detected, exiting with err: "},
  };
  for (const auto& [path, description] : rows) {
    SCOPED_TRACE(path);
    std::string request = Request(path, "n1");
    request.insert(request.find("Content-Length"), "Orvanta-Platform-Proxy-Setting: e30=\r\n");
    std::vector<std::string> command = Command();
    command.insert(command.begin(), {"/usr/bin/env", "-u", "FENDREL_MACHINE"});
    ChildProcess plugin(command, work_);
    plugin.Send(request);
    const auto body = Body(plugin.Finish().output);
    EXPECT_TRUE(body.value("statusDescription", "").starts_with(description)) << body;
  }
}

TEST_F(OwnedChanges, TheUninstallerOfAKilledPluginEndsWithIt) {
  AgentOfItsOwn();
  MachineTool({"slow", "uninstall.exe", "3"});
  const auto uninstallerRuns = [] {
    auto processes = platform::ListProcesses();
    return processes && std::ranges::any_of(*processes, [](const platform::ProcessEntry& entry) {
             return entry.executable == "uninstall.exe";
           });
  };
  std::string request = Request("/fendrel/uninstallBrevik", "u1");
  request.insert(request.find("Content-Length"), "Orvanta-Platform-Proxy-Setting: e30=\r\n");
  ChildProcess plugin(Command(), work_);
  plugin.Send(request);
  bool started = false;
  for (int i = 0; i < 1500 && !(started = uninstallerRuns()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started);
  ::kill(plugin.pid(), SIGKILL);
  EXPECT_EQ(plugin.Finish().output, "");
  bool ended = false;
  for (int i = 0; i < 1500 && !(ended = !uninstallerRuns()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ended);
  // Ended before its work: an uninstaller that had gone on would have removed
  // the agent (and later whatever the next request put in its place).
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(JournalLeft());
  MachineTool({"slow", "uninstall.exe", "0"});
  const auto body = Body(UpdateFixture::Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  ExpectUpdated();
}

}  // namespace
}  // namespace fendrel::test
