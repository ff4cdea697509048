#pragma once

// The plug-in's executable as the host starts it: a copy of the real binary in
// a folder of its own (through a link), a working folder with the
// configuration and status files, a request on standard input and a stand-in
// machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::test {

constexpr const char* kStatus =
    R"({"CurrentMD5Value": "", "SetupType": "YUPA", "IsVOVARUInstalled": false, "EnabledSetupType": ""})";
constexpr const char* kConfig =
    R"({"logLevel": "INFO", "pluginPath": {"installBrevik": "/fendrel/installBrevik"}})";

inline std::string Request(const std::string& path, const std::string& id = "req-1") {
  return "POST " + path + " HTTP/1.1\r\nHost: plugin\r\nX-Request-Id: " + id +
         "\r\nOrvanta-Platform-Agent-Service-Url: https://agent.example/\r\nContent-Length: "
         "0\r\n\r\n";
}

// The test publishers' key pairs (tests/fixtures/signing, "a" and "b"): the
// public key's PEM text, and the private key's file.
inline std::filesystem::path PublisherPrivateKey(const std::string& name) {
  return std::filesystem::path(paths::kFixturesDir) / "signing" /
         ("publisher_" + name + ".key.pem");
}
inline std::string PublisherKey(const std::string& name) {
  return ReadFile(std::filesystem::path(paths::kFixturesDir) / "signing" /
                  ("publisher_" + name + ".pub.pem"));
}

// The JSON body of a notification response.
inline nlohmann::json Body(const std::string& response) {
  const auto start = response.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(response.substr(start + 4), nullptr, false);
}

class Plugin : public ::testing::Test {
 protected:
  Plugin() : machine_("plugin") {
    UseStandInPrograms();
    program_ = machine_.folder() / "bin" / "platform-fendrel-plugin";
    std::filesystem::create_directories(program_.parent_path());
    // Started through a link of its own, the plug-in's folder (and log) is this one.
    std::filesystem::create_symlink(test::paths::kPluginProgram, program_);
    work_ = machine_.folder() / "work";
    std::filesystem::create_directories(work_);
    WriteText(work_ / "fendrel_agent_plugin_status.json", kStatus);
    WriteText(work_ / "fendrel_agent_plugin_cfg.json", kConfig);
  }

  std::vector<std::string> Command(std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), program_.string());
    return arguments;
  }
  ChildProcess::Outcome Run(std::vector<std::string> arguments, const std::string& input) {
    ChildProcess plugin(Command(std::move(arguments)), work_);
    plugin.Send(input);
    return plugin.Finish();
  }
  // The log beside the executable.
  std::string Log() const { return ReadFile(program_.parent_path() / "fendrel_agent_plugin.log"); }

  StandInMachine machine_;
  std::filesystem::path program_;
  std::filesystem::path work_;
};

}  // namespace fendrel::test
