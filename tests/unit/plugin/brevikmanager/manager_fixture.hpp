#pragma once

// A legacy-agent manager on a stand-in machine laid out as the host agent
// leaves it (Talvora service and folders, the set-up settings template), with
// its own records, a status file in a folder of its own, waits scaled to 0 and
// recorded, and a captured log.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/webclient/factory.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::test {

class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(bool server = false) {
    UseStandInPrograms();
    std::vector<std::string> init{"init", "--force", machine_.root().string()};
    if (server) init.push_back("--server");
    MachineTool(init);
    MachineTool({"wait-scale", "0"});
    std::filesystem::create_directories(statusPath_.parent_path());
    WriteText(statusPath_, "{}");
    config_.WebClientConfig = webclient::ClientConfig{.TimeoutMinute = 1};
    config_.BrevikSetupDir = "BrevikSetup";
  }

  // The manager over the fixture's records as they stand.
  brevikmanager::brevikManager& Manager() {
    if (!manager_) {
      std::shared_ptr<const model::PluginConfig> shared(std::shared_ptr<void>(), &config_);
      manager_ = std::make_unique<brevikmanager::brevikManager>(
          log_, &config_, &moveSite_, &status_,
          std::make_unique<communication::communication>(
              shared, std::make_shared<webclient::ClientFactoryImpl>(), log_),
          statusPath_.string());
    }
    return *manager_;
  }

  // The stand-in agent, installed by its own set-up program into
  // C:\Program Files (x86)\VOVARU with its services running.
  void InstallAgent(const std::string& edition) {
    MachineTool({"agent", "setup:" + edition + ":1", edition + "Setup.exe", "/S"});
  }
  std::filesystem::path LegacyFolder() const {
    return machine_.Drive("Program Files (x86)/VOVARU");
  }
  std::filesystem::path TalvoraFolder() const {
    return machine_.Drive("Program Files (x86)/Talvora");
  }

  nlohmann::json StatusFile() const {
    return nlohmann::json::parse(ReadFile(statusPath_), nullptr, false);
  }
  std::vector<long> Waits() const { return RecordedWaits(machine_); }
  std::string Calls() const { return machine_.machine().Calls().value_or(""); }
  // The log lines that contain `needle`, from the needle on.
  std::vector<std::string> Lines(std::string_view needle) const {
    return LinesWith(lines_->text, needle);
  }

  StandInMachine machine_{"manager"};
  // Not beside the working folder: updates must find it by the path given.
  std::filesystem::path statusPath_ =
      machine_.folder() / "elsewhere" / "fendrel_agent_plugin_status.json";
  model::PluginConfig config_;
  model::StatusConfig status_;
  std::optional<model::MoveSiteConfig> moveSite_;
  CapturedLog<> captured_ = CaptureLog("manager-test", logger::DEBUG);
  std::shared_ptr<logger::Log> log_ = captured_.log;
  std::shared_ptr<MemoryStream> lines_ = captured_.lines;
  std::unique_ptr<brevikmanager::brevikManager> manager_;
};

}  // namespace fendrel::test
