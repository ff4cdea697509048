// The uninstall route through the real binary, on a stand-in machine with the
// stand-in legacy agent installed by its own set-up program.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/plugin_fixture.hpp"
#include "platform/registry.hpp"

namespace fendrel::test {
namespace {

constexpr const char* kUninstallConfig =
    R"({"pluginPath": {"uninstallBrevik": "/fendrel/uninstallBrevik"},
        "BrevikUninstallWindows": "Uninstall\\uninstall.exe",
        "BrevikUninstallWindowsXML": "Uninstall\\uninstall.xml"})";

class Uninstall : public Plugin {
 protected:
  // The base fixture is built first, so work_ is ready here and the file is in place before a test
  // body starts. A test that needs other settings overwrites it before its run.
  Uninstall() { WriteText(work_ / "fendrel_agent_plugin_cfg.json", kUninstallConfig); }

  // Installs the stand-in agent as its set-up program does.
  void InstallAgent() {
    ChildProcess setup({std::string(paths::kMachineToolDir) + "/fendrel-machine", "agent",
                        "setup:YUPA:1", "YUPASetup.exe", "/S"},
                       work_);
    // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
    ASSERT_EQ(setup.Finish().exit_code, 0);
    ASSERT_TRUE(std::filesystem::exists(machine_.Drive("Program Files (x86)/VOVARU/Uninstall")));
  }
  // The request, with the proxy setting header when `proxy` is given.
  static std::string UninstallRequest(const std::optional<std::string>& proxy) {
    std::string request = Request("/fendrel/uninstallBrevik", "u1");
    if (proxy) {
      // Inserted in front of Content-Length, the line lands among the headers and not in the body.
      // Without a proxy the header is absent, which is a different case from an empty value.
      request.insert(request.find("Content-Length"),
                     "Orvanta-Platform-Proxy-Setting: " + *proxy + "\r\n");
    }
    return request;
  }
  bool LegacyKeyExists() const {
    // The key is looked up in the 32-bit view, which 64-bit Windows keeps apart from the 64-bit
    // one. A key that cannot be opened for whatever reason counts as absent.
    return platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, "SOFTWARE\\VOVARU",
                                       platform::RegistryAccess::kQuery,
                                       platform::RegistryView::k32)
        .has_value();
  }
  std::string Calls() {
    ChildProcess calls({std::string(paths::kMachineToolDir) + "/fendrel-machine", "calls"}, work_);
    return calls.Finish().output;
  }
};

TEST_F(Uninstall, TheAgentsOwnUninstallerRemovesIt) {
  InstallAgent();
  // Checked beforehand, so that the missing key at the end proves a removal.
  ASSERT_TRUE(LegacyKeyExists());
  const auto outcome = Run({}, UninstallRequest("e30="));  // {}
  EXPECT_EQ(outcome.exit_code, 0);
  const auto body = Body(outcome.output);
  EXPECT_EQ(body["action"], "uninstall");
  EXPECT_EQ(body["actionStatus"], "success") << outcome.output;
  EXPECT_EQ(body["statusDescription"], "Brevik Uninstalled successfully");
  // One argument of "/u:" and the data file's path, spaces and all, then /S.
  EXPECT_NE(Calls().find("\\uninstall.exe\" \"/u:C:\\Program Files (x86)\\VOVARU\\Uninstall\\"
                         "uninstall.xml\" /S\n"),
            std::string::npos)
      << Calls();
  EXPECT_FALSE(std::filesystem::exists(machine_.Drive("Program Files (x86)/VOVARU")));
  EXPECT_FALSE(LegacyKeyExists());
  EXPECT_NE(Log().find("INFO   Brevik Uninstalled successfully!!"), std::string::npos);
}

TEST_F(Uninstall, FailuresAreUninstallNotifications) {
  struct Row {
    const char* name;
    bool installed;
    bool uninstaller_fails;
    std::optional<std::string> proxy;
    std::string status;
    std::string description_start;
  };
  // The order matters: the first row needs a machine without an agent, and there the answer is
  // still a success. "e30" is "e30=" without its padding: its characters are bytes 0 to 2, so the
  // error names byte 3, where the text ends.
  const Row rows[] = {
      {"no legacy agent", false, false, "e30=", "success", "Brevik Uninstalled successfully"},
      {"no proxy setting", true, false, std::nullopt, "failure",
       "Failed to Unmarshal Proxy Details with err: invalid JSON: "},
      {"a proxy setting that is not Base64", true, false, "e30", "failure",
       "Failed to decrypt base64 proxy setting with err: illegal base64 data at input byte 3"},
      {"an uninstaller that fails", true, true, "e30=", "failure",
       "Failed to uninstall Brevik with error : Error occurred while uninstalling Brevik with "
       "err: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed uninstall leaves the agent in place, so the later rows reuse the one installed for
    // the second row.
    if (row.installed && !LegacyKeyExists()) InstallAgent();
    // Set for each row, "off" included, so that no row depends on what an earlier one left
    // switched on.
    ChildProcess fail({std::string(paths::kMachineToolDir) + "/fendrel-machine", "fail",
                       "uninstall.exe", row.uninstaller_fails ? "on" : "off"},
                      work_);
    ASSERT_EQ(fail.Finish().exit_code, 0);
    const auto outcome = Run({}, UninstallRequest(row.proxy));
    const auto body = Body(outcome.output);
    EXPECT_EQ(body["action"], "uninstall");
    EXPECT_EQ(body["actionStatus"], row.status) << outcome.output;
    // Only the start is compared, because some rows end in an error text of varying detail.
    EXPECT_TRUE(body["statusDescription"].get<std::string>().starts_with(row.description_start))
        << body["statusDescription"];
    // Only a working uninstaller removes the agent.
    EXPECT_EQ(LegacyKeyExists(), row.installed);
  }
  EXPECT_NE(Log().find("No 1.0 installation detected : "), std::string::npos);
}

TEST_F(Uninstall, AnUninstallerThatHangsIsEndedAtItsTimeLimit) {
  InstallAgent();
  auto config = nlohmann::json::parse(kUninstallConfig);
  // One second keeps the test short, and the expected message quotes the same number: "within 1
  // s".
  config["ChildProgramTimeoutInSeconds"] = 1;
  WriteText(work_ / "fendrel_agent_plugin_cfg.json", config.dump());
  ChildProcess hang(
      {std::string(paths::kMachineToolDir) + "/fendrel-machine", "hang", "uninstall.exe", "on"},
      work_);
  ASSERT_EQ(hang.Finish().exit_code, 0);
  const auto body = Body(Run({}, UninstallRequest("e30=")).output);
  EXPECT_EQ(body["actionStatus"], "failure");
  const std::string description = body["statusDescription"];
  EXPECT_TRUE(description.starts_with(
      "Failed to uninstall Brevik with error : Error occurred while uninstalling Brevik with err: "
      "C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe did not end within 1 s and was "
      "ended"))
      << description;
  // Ended, not left running beside the next plug-in.
  ChildProcess ps({std::string(paths::kMachineToolDir) + "/fendrel-machine", "ps", "uninstall.exe"},
                  work_);
  EXPECT_EQ(ps.Finish().output, "");
  // The uninstaller was ended before it removed anything, so the agent still counts as installed.
  EXPECT_TRUE(LegacyKeyExists());
}

}  // namespace
}  // namespace fendrel::test
