// How the install route gets its package (through the host's proxy, direct,
// by the PowerShell transfer) and what it leaves when a later step fails:
// through the real binary, with tinyproxy as the host's proxy.

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "e2e/install_fixture.hpp"
#include "support/ports.hpp"
#include "support/tinyproxy.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::test {
namespace {

std::string ProxySetting(int port) {
  const std::string json =
      R"({"IP": "127.0.0.1", "Port": )" + std::to_string(port) + R"(, "Protocol": "http"})";
  return text::Base64(json);
}

class InstallPaths : public Install {
 protected:
  // The old agent in place, and a newer package published.
  void AgentToUpdate() {
    InstallAgent("YUPA");
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
    Publish("YUPA", 2);
  }
  // The next `count` requests for the published desktop package fail with 503.
  void Unavailable(int count) {
    WriteText(packages_ / "yupa" / "VOVARU.zip.unavailable", std::to_string(count));
  }
  // Publishes VOVARU.zip as it now stands, its digest file made from it by the
  // server, under another published MD5 text.
  void PublishAsItStands(const std::string& md5Text) {
    std::filesystem::remove(packages_ / "yupa" / "VOVARU.zip.MD5");
    WriteText(packages_ / "yupa" / "VOVARU.md5", md5Text);
  }
  std::string Description(const ChildProcess::Outcome& outcome) {
    return Body(outcome.output).value("statusDescription", "");
  }
  std::string Calls() const { return machine_.machine().Calls().value_or(""); }
};

TEST_F(InstallPaths, ThePackageComesThroughTheProxyOrDirectOrByPowerShell) {
  Tinyproxy proxy;
  struct Row {
    const char* name;
    int proxyPort;      // 0: no proxy given
    int unavailable;    // requests of the package the server refuses first
    bool throughProxy;  // the package crossed the proxy
    bool powershell;    // the BITS transfer ran
  };
  const Row rows[] = {
      // In this order: the proxy's log only grows.
      {"a dead proxy, then direct", ClosedPort(), 0, false, false},
      {"through the host's proxy", proxy.port(), 0, true, false},
      {"the proxy and direct refused, then PowerShell", proxy.port(), 2, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    Unavailable(row.unavailable);
    WriteStatus({});
    const auto outcome = Ask(row.proxyPort != 0 ? ProxySetting(row.proxyPort) : "e30=");
    EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << Description(outcome);
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(proxy.LogText().find("/files/yupa/VOVARU.zip") != std::string::npos, row.throughProxy)
        << proxy.LogText();
    EXPECT_EQ(Calls().find("Start-BitsTransfer") != std::string::npos, row.powershell) << Calls();
  }
}

TEST_F(InstallPaths, APackageNoneCanFetchLeavesTheAgentAlone) {
  AgentToUpdate();
  Unavailable(3);  // the download, and the PowerShell transfer
  const auto outcome = Ask();
  EXPECT_TRUE(Description(outcome).starts_with(
      "Failed to install Brevik with err: Powershell failed to download file VOVARU.zip with 0 "
      "retries, download failure with error :"))
      << Description(outcome);
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));  // never stopped
  EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARUBKP")));
  EXPECT_EQ(Status()["IsVOVARUInstalled"], false);
}

TEST_F(InstallPaths, AnArchiveThatDoesNotOpenTwiceIsRefusedBeforeTheStop) {
  AgentToUpdate();
  // A published "package" whose digest is right but which is no archive.
  WriteText(packages_ / "yupa" / "VOVARU.zip", "not an archive");
  PublishAsItStands("f6f3e1b1b4a2f5c7e0b1c2d3e4f5a6b7");
  const auto outcome = Ask();
  EXPECT_TRUE(Description(outcome).starts_with(
      "Failed to install Brevik with err: Failed to unzip VOVARU/copy ini file "))
      << Description(outcome);
  // The second transfer ran, and both were refused before the stop: the old
  // agent never stopped.
  EXPECT_NE(Calls().find("Start-BitsTransfer"), std::string::npos);
  EXPECT_EQ(Log().find("Stopping service"), std::string::npos);
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARUBKP")));
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
}

TEST_F(InstallPaths, APackageWithBrokenUninstallDataIsRevertedAndTheAgentRestarted) {
  AgentToUpdate();
  // A package whose uninstall data is not XML.
  ArchiveMaker(packages_ / "yupa" / "VOVARU.zip")
      .Folder("VOVARU/")
      .File("VOVARU/version.txt", "YUPA 3\r\n")
      .File("VOVARU/PexoMobile.ini", "[MACHINE_INFO]\r\nAgentType=YUPA\r\n")
      .File("VOVARU/Uninstall/uninstall.xml", "not xml at all")
      .Close();
  PublishAsItStands("a package with broken uninstall data");
  const auto outcome = Ask();
  EXPECT_TRUE(Description(outcome).starts_with(
      "Failed to install Brevik with err: Failed to update uninstall xml Error reading xml file "))
      << Description(outcome);
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARU.swapping")));
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
}

TEST_F(InstallPaths, AFailedRegistrationKeepsTheNewVersionAndRestarts) {
  AgentToUpdate();
  Configure([](auto& config) {
    config["LegacyServicesToRegister"] = {"PEXOScheduler.exe", "PEXOMissing.exe"};
  });
  const auto outcome = Ask();
  EXPECT_TRUE(Description(outcome).starts_with(
      "Failed to install Brevik with err: Failed to Register Services/Invoke Exe Failed to "
      "Register 1.0 services : "))
      << Description(outcome);
  EXPECT_EQ(Version(), "YUPA 2\r\n");  // no revert
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
}

TEST_F(InstallPaths, ARestartThatFindsNoServiceRevertsAndStartsAgain) {
  AgentToUpdate();
  for (const char* service : {"PEXOYUPACTL", "PEXOScheduler", "PEXOPasswordVault", "PEXOappr"}) {
    MachineTool({"svc", "delete", service});
  }
  Configure([](auto& config) {
    config["LegacyServicesToRegister"] = nlohmann::json::array();
    config["LegacyDesktopServicesToRegister"] = nlohmann::json::array();
  });
  const auto outcome = Ask();
  EXPECT_EQ(Description(outcome),
            "Failed to install Brevik with err: Failed to Register Services/Invoke Exe Failed to "
            "install/update legacy agent");
  EXPECT_EQ(Version(), "YUPA 1\r\n");  // reverted by the restart
  const std::string log = Log();
  EXPECT_NE(log.find("Unable to start services in defer mode Unable to start legacy services"),
            std::string::npos);
  EXPECT_NE(log.find("Unable to start services in defer mode, after renaming"), std::string::npos);
}

TEST_F(InstallPaths, AMoveWhosePackageCannotBeFetchedKeepsTheAgentAndStaysRecorded) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  Unavailable(3);
  const std::string body = text::Base64(R"({"dest_site_id":"S-3"})");
  std::string request = Request("/fendrel/moveAgent", "m2");
  request.replace(request.find("Content-Length: 0"), 17,
                  "Content-Length: " + std::to_string(body.size()));
  const auto outcome = Run({}, request + body);
  EXPECT_TRUE(Description(outcome).starts_with(
      "Failed to move agent with err: Powershell failed to download file VOVARU.zip"))
      << Description(outcome);
  // Nothing was removed: the agent runs, and the move waits for the next
  // install request.
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
  const auto record = nlohmann::json::parse(
      ReadFile(Legacy("Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json")));
  EXPECT_EQ(record["IsMoveSiteInitiated"], true);
  EXPECT_EQ(record["MoveToSite"], "S-3");
}

TEST_F(InstallPaths, APendingMoveThatFailsFallsThroughToTheInstall) {
  InstallAgent("YUPA");
  // An older package on record: the one published is an update.
  WriteStatus({{"SetupType", "YUPA"}, {"CurrentMD5Value", "older"}, {"IsVOVARUInstalled", true}});
  const auto moveFile = Legacy("Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json");
  WriteText(moveFile, R"({"IsMoveSiteInitiated": true, "MoveToSite": "S-9"})");
  MachineTool({"fail", "uninstall.exe", "on"});
  const auto outcome = Ask();
  // The move failed at the removal, with the package in hand; the install
  // request then installed that package over the agent.
  EXPECT_EQ(Description(outcome), "Brevik reinstalled successfully");
  EXPECT_NE(Log().find("failed now continue with normal process. Failed with error: "),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(moveFile))["IsMoveSiteInitiated"], true);
}

}  // namespace
}  // namespace fendrel::test
