#pragma once

// Updates of an agent with an identity and state of its own, and requests to
// every route: what the tests of the update's safety share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/ini/ini.hpp"
#include "e2e/install_fixture.hpp"

namespace fendrel::test {

inline constexpr char kIdentity[] = "endpoint-42";

class UpdateFixture : public Install {
 protected:
  UpdateFixture() {
    Configure([](nlohmann::json& config) {
      config["pluginPath"]["uninstallBrevik"] = "/fendrel/uninstallBrevik";
      config["pluginPath"]["regenerateregid"] = "/fendrel/regenerateregid";
    });
  }

  // A request to a route, with the proxy setting, the endpoint and `body`:
  // the whole answer, and its JSON body.
  std::string RouteAnswer(const std::string& path, const std::string& body = "") {
    std::string request = Request(path, "s1");
    request.replace(request.find("Content-Length: 0"), 17,
                    "Orvanta-Platform-Proxy-Setting: e30=\r\nPrivate-Endpoint: E1\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()));
    return Run({}, request + body).output;
  }
  nlohmann::json Route(const std::string& path, const std::string& body = "") {
    return Body(RouteAnswer(path, body));
  }
  static constexpr char kMoveBody[] = "eyJkZXN0X3NpdGVfaWQiOiJTLTIifQ==";
  nlohmann::json Move() { return Route("/fendrel/moveAgent", kMoveBody); }

  std::string Setting(const char* key) const {
    return ini::File::Parse(ReadFile(Legacy("VOVARU/PexoMobile.ini")))
        .Get("MACHINE_INFO", key)
        .value_or("<missing>");
  }
  // A fresh machine whose desktop agent (version 1) has an identity of its
  // own and state that only it has; version 2 is published.
  void AgentOfItsOwn() {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    MachineTool({"kill-at", ""});
    InstallAgent("YUPA");
    auto settings = ini::File::Parse(ReadFile(Legacy("VOVARU/PexoMobile.ini")));
    settings.Set("MACHINE_INFO", "RegisterID", kIdentity);
    settings.Set("MACHINE_INFO", "DCRegId", "D-1");
    WriteText(Legacy("VOVARU/PexoMobile.ini"), settings.Render());
    std::filesystem::create_directories(Legacy("VOVARU/Configuration"));
    WriteText(Legacy("VOVARU/Configuration/old-only.txt"), "state of version 1");
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
    Publish("YUPA", 2);
  }
  // Waits (at most a minute) until a plug-in holds at the step it was told to
  // pause at (kill-at --pause).
  bool Paused() const {
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(machine_.root() / "paused")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Lets the plug-in held at a step go on, and its outcome once it ends; the
  // machine pauses nowhere any more.
  ChildProcess::Outcome Resume(ChildProcess& plugin) {
    std::filesystem::remove(machine_.root() / "paused");
    auto outcome = plugin.Finish();
    MachineTool({"kill-at", ""});
    return outcome;
  }
  // An install request started and left running.
  std::unique_ptr<ChildProcess> StartInstall(const std::string& id) {
    std::string request = Request("/fendrel/installBrevik", id);
    request.insert(request.find("Content-Length"),
                   "Orvanta-Platform-Proxy-Setting: e30=\r\nPrivate-Endpoint: E1\r\n");
    auto plugin = std::make_unique<ChildProcess>(Command(), work_);
    plugin->Send(request);
    return plugin;
  }
  // The update to version 2 done whole: the agent's identity kept, its
  // services running, no journal left.
  void ExpectUpdated() const {
    EXPECT_EQ(Version(), "YUPA 2\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    EXPECT_FALSE(JournalLeft());
  }
  bool JournalLeft() const { return std::filesystem::exists(Legacy("VOVARU.swapping")); }
};

}  // namespace fendrel::test
