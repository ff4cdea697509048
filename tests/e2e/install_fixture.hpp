/*
 * Sets up the state an install test starts from and gives it the tools to send a request and
 * inspect the result. Members come first: the package folder, then the server on it. The
 * constructor then prepares the machine, publishes version 1 of both editions and writes the
 * configuration and status files. Tests change state through Publish, InstallAgent, WriteStatus
 * and Configure, send a request with Ask, and read the outcome back through Status, Version,
 * Legacy and Runs. Configuration and status travel as files in work_, so changes must be written
 * before the request is sent.
 */
#pragma once

// The install route's stand-in machine: laid out as the host agent leaves it,
// waits at 0, the package server publishing the stand-in legacy agent's
// packages of both editions (yupa/ and wira/), and the configuration that
// points the plug-in at them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/plugin_fixture.hpp"
#include "platform/service_control.hpp"
#include "support/package_server.hpp"

namespace fendrel::test {

class Install : public Plugin {
 protected:
  Install() {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    Publish("YUPA", 1);
    Publish("WIRA", 1);
    const auto url = [this](const char* path) { return server_.Url(path); };
    // Braces decide the JSON type: pairs that start with a string, as under pluginPath, become an
    // object, while a plain list such as {"PEXOScheduler"} becomes an array, even with one entry.
    const nlohmann::json config = {
        {"logLevel", "DEBUG"},
        {"pluginPath",
         {{"installBrevik", "/fendrel/installBrevik"}, {"moveAgent", "/fendrel/moveAgent"}}},
        {"BrevikUninstallWindows", "Uninstall\\uninstall.exe"},
        {"BrevikUninstallWindowsXML", "Uninstall\\uninstall.xml"},
        {"BrevikSetupDir", "legacysetup"},
        {"BrevikSetupYUPAURL", url("/files/yupa/VOVARU.zip")},
        {"BrevikSetupYUPAMD5URL", url("/files/yupa/VOVARU.md5")},
        {"BrevikSetupWIRAURL", url("/files/wira/VOVARU.zip")},
        {"BrevikSetupWIRAMD5URL", url("/files/wira/VOVARU.md5")},
        {"MoveVOVARUBKPFilesFolders", {"Configuration"}},
        {"LegacyServices", {"PEXOScheduler"}},
        {"LegacyDesktopServices", {"PEXOYUPACTL"}},
        {"LegacyServerServices", {"PEXOWIRACTL"}},
        {"LegacyServicesToRegister", {"PEXOScheduler.exe", "PEXOPasswordVault.exe"}},
        {"LegacyDesktopServicesToRegister", {"PEXOYUPACTL.exe"}},
        {"LegacyServerServicesToRegister", {"PEXOWIRACTL.exe"}},
    };
    WriteText(work_ / "fendrel_agent_plugin_cfg.json", config.dump());
    // Empty braces make a JSON null, so the file holds the text null: no edition, package or
    // install on record.
    WriteStatus({});
  }

  // Writes the package of an edition and version where the server publishes it.
  std::string Publish(const std::string& edition, int version) {
    const std::string folder = (packages_ / (edition == "YUPA" ? "yupa" : "wira")).string();
    MachineTool(
        {"package", "--edition", edition, "--version", std::to_string(version), "--out", folder});
    return ReadFile(std::filesystem::path(folder) / "VOVARU.md5");
  }
  void WriteStatus(const nlohmann::json& status) {
    WriteText(work_ / "fendrel_agent_plugin_status.json", status.dump());
  }
  nlohmann::json Status() const {
    return nlohmann::json::parse(ReadFile(work_ / "fendrel_agent_plugin_status.json"));
  }
  void InstallAgent(const std::string& edition) {
    MachineTool({"agent", "setup:" + edition + ":1", edition + "Setup.exe", "/S"});
  }
  // An install request with the proxy setting given (Base64 of its JSON).
  ChildProcess::Outcome Ask(const std::string& proxySetting = "e30=") {
    std::string request = Request("/fendrel/installBrevik", "i1");
    // The headers go in front of Content-Length, each with its own CRLF, so the header block stays
    // well formed. The default e30= decodes to {}, an object that names no proxy.
    request.insert(
        request.find("Content-Length"),
        "Orvanta-Platform-Proxy-Setting: " + proxySetting + "\r\nPrivate-Endpoint: E1\r\n");
    return Run({}, request);
  }
  // Changes the configuration file.
  void Configure(const std::function<void(nlohmann::json&)>& change) {
    auto config = nlohmann::json::parse(ReadFile(work_ / "fendrel_agent_plugin_cfg.json"));
    change(config);
    WriteText(work_ / "fendrel_agent_plugin_cfg.json", config.dump());
  }
  std::filesystem::path Legacy(const std::string& relative = "VOVARU") const {
    return machine_.Drive("Program Files (x86)/" + relative);
  }
  std::string Version() const {
    return ReadFile(machine_.Drive("Program Files (x86)/VOVARU/version.txt"));
  }
  // A service that cannot be connected to, or whose state cannot be read, counts as not running,
  // so false does not tell a stopped service from a missing one.
  static bool Runs(const std::string& service) {
    auto control = platform::ServiceControl::Connect(service);
    return control && control->QueryState().value_or(platform::ServiceState::kStopped) ==
                          platform::ServiceState::kRunning;
  }

  std::filesystem::path packages_ = machine_.folder() / "packages";
  // The comma expression creates the folder before the server receives its path. This needs
  // packages_ declared above server_, since members are initialized in declaration order.
  PackageServer server_{(std::filesystem::create_directories(packages_), packages_)};
};

}  // namespace fendrel::test
