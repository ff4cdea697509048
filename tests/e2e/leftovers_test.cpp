// What plug-ins killed while writing leave behind, through the real binary: a
// kill at each write that goes through a temporary leaves it, the next request
// removes it (never a running plug-in's), and a journal that is no file is
// refused at once instead of hanging the plug-in in its open.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/update_fixture.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

// The temporaries of the plug-in's writers ("NAME.PID-N.tmp") anywhere on the
// machine's drives.
std::vector<std::string> Temporaries(const fs::path& machine) {
  static const std::regex kTemporary(R"(.+\.[0-9]+-[0-9]+\.tmp)");
  std::vector<std::string> found;
  for (const auto& drive : fs::directory_iterator(machine)) {
    if (!drive.path().filename().string().starts_with("drive_")) continue;
    for (const auto& entry : fs::recursive_directory_iterator(drive.path())) {
      if (std::regex_match(entry.path().filename().string(), kTemporary)) {
        found.push_back(fs::relative(entry.path(), machine).string());
      }
    }
  }
  return found;
}

class Leftovers : public UpdateFixture {
 protected:
  // The plug-in run as the host runs it, from its own folder on the machine
  // with its configuration named in full: the status file's writes are
  // operations on the machine's drives, which the fault switch counts.
  void RunFromPluginFolder() {
    const fs::path own = Legacy("Talvora/plugin/fendrel");
    for (const char* name : {"fendrel_agent_plugin_cfg.json", "fendrel_agent_plugin_status.json"}) {
      fs::copy_file(work_ / name, own / name, fs::copy_options::overwrite_existing);
    }
    work_ = own;
  }
  ChildProcess::Outcome Send(const std::string& route) {
    std::string request = Request(route, "t1");
    request.insert(request.find("Content-Length"),
                   "Orvanta-Platform-Proxy-Setting: e30=\r\nPrivate-Endpoint: E1\r\n");
    return Run({(work_ / "fendrel_agent_plugin_cfg.json").string()}, request);
  }
};

TEST_F(Leftovers, ARequestRemovesWhatKilledWritersLeftButNotARunningOnes) {
  AgentOfItsOwn();
  MachineTool({"helpdesk-regid", "000777"});
  RunFromPluginFolder();
  const fs::path setup = Legacy("Talvora/legacysetup");
  struct Row {
    const char* write;
    const char* route;
    const char* on;  // the temporary's host path, as the fault switch matches it
    fs::path folder;
  };
  const Row rows[] = {
      {"the agent's settings", "/fendrel/regenerateregid",
       "*/Program Files (x86)/VOVARU/PexoMobile.ini.*.tmp", Legacy("VOVARU")},
      {"the set-up folder's settings", "/fendrel/installBrevik",
       "*/legacysetup/PexoMobile.ini.*.tmp", setup},
      {"the status file", "/fendrel/installBrevik", "*/fendrel_agent_plugin_status.json.*.tmp",
       work_},
      {"the checked package", "/fendrel/installBrevik", "*/VOVARU.zip.*.checked.*.tmp", work_},
      {"the update's journal", "/fendrel/installBrevik", "*/VOVARU.swapping.*.tmp", Legacy("")},
      {"the settings set aside", "/fendrel/installBrevik",
       "*/Program Files (x86)/PexoMobile.ini.*.tmp", Legacy("")},
      {"the request's lease", "/fendrel/uninstallBrevik", "*/VOVARU.lease.*.tmp", Legacy("")},
  };
  std::vector<std::string> left;  // what the last killed run left
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write);
    MachineTool({"fail-io", "1", "kill", "--on", row.on});
    const auto killed = Send(row.route);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;
    ASSERT_NE(MachineTool({"fail-io"}).find("failed: 1 "), std::string::npos);
    MachineTool({"fail-io", "off"});
    // The run killed here began by removing what the one before left.
    const auto found = Temporaries(machine_.root());
    for (const std::string& earlier : left) {
      EXPECT_EQ(std::count(found.begin(), found.end(), earlier), 0) << earlier;
    }
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
    EXPECT_TRUE(fs::equivalent((machine_.root() / found[0]).parent_path(), row.folder)) << found[0];
    left = found;
  }
  // A temporary of a plug-in that runs (this test's own process) is kept.
  const fs::path running =
      work_ / ("fendrel_agent_plugin_status.json." + std::to_string(::getpid()) + "-0.tmp");
  WriteText(running, "being written");
  const auto clean = Send("/fendrel/installBrevik");
  EXPECT_EQ(Body(clean.output)["actionStatus"], "success") << clean.output;
  EXPECT_TRUE(fs::exists(running));
  fs::remove(running);
  EXPECT_EQ(Temporaries(machine_.root()), std::vector<std::string>{});
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_FALSE(JournalLeft());
}

TEST_F(Leftovers, TheSettingsAnUpdateSetAsideGoWithItsRecovery) {
  AgentOfItsOwn();
  RunFromPluginFolder();
  // Killed at the third operation on the settings file the update sets aside
  // beside the folders while it renames them (made, looked at, read): it is
  // there by then.
  MachineTool({"fail-io", "3", "kill", "--on", "*/Program Files (x86)/PexoMobile.ini"});
  EXPECT_EQ(Send("/fendrel/installBrevik").exit_code, 128 + SIGKILL);
  MachineTool({"fail-io", "off"});
  ASSERT_TRUE(fs::exists(Legacy("PexoMobile.ini")));
  // Any route recovers first.
  const auto body = Body(Send("/fendrel/regenerateregid").output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_FALSE(fs::exists(Legacy("PexoMobile.ini")));
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_FALSE(JournalLeft());
}

TEST_F(Leftovers, AJournalThatIsAFifoIsRefusedAtOnceAndNothingIsTouched) {
  AgentOfItsOwn();
  // Nothing ever writes into it: a plug-in that opened it to read would wait
  // there for good, the machine-wide mutex held.
  ASSERT_EQ(::mkfifo(Legacy("VOVARU.swapping").c_str(), 0600), 0);
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  const std::string description = body["statusDescription"];
  EXPECT_TRUE(description.starts_with(
      "Failed to install Brevik with err: The journal of an interrupted update C:\\Program Files "
      "(x86)\\VOVARU.swapping cannot be read: open "))
      << description;
  EXPECT_TRUE(description.ends_with(
      "VOVARU.swapping: it is a FIFO, not a regular file; nothing of the legacy agent was touched"))
      << description;
  EXPECT_TRUE(fs::is_fifo(Legacy("VOVARU.swapping")));
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  EXPECT_EQ(MachineTool({"calls"}).find("taskkill"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::test
