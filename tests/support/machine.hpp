#pragma once

// A fresh stand-in machine for one test, named by FENDREL_MACHINE while the
// test runs; and the search path that finds fendrel-machine and the stand-in
// Windows programs of the build under test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"
#include "platform/standin/machine.hpp"
#include "platform/standin/service_store.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace fendrel::test {

class StandInMachine {
 public:
  explicit StandInMachine(std::string_view prefix)
      : folder_(ScratchFolder(prefix)), machine_(folder_ / "machine") {
    auto created = standin::Machine::Create(machine_.root());
    EXPECT_TRUE(created.has_value());
    ::setenv(standin::kMachineVariable, machine_.root().c_str(), 1);
  }
  ~StandInMachine() {
    ::unsetenv(standin::kMachineVariable);
    std::filesystem::remove_all(folder_);
  }
  StandInMachine(const StandInMachine&) = delete;
  StandInMachine& operator=(const StandInMachine&) = delete;

  const standin::Machine& machine() const { return machine_; }
  const std::filesystem::path& root() const { return machine_.root(); }
  // A scratch folder beside the machine, removed with it.
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path Drive(std::string_view relative) const {
    return machine_.DriveFolder('c') / relative;
  }

 private:
  std::filesystem::path folder_;
  standin::Machine machine_;
};

// Installs a service on the machine, its program in C:\VOVARU.
inline void InstallService(const StandInMachine& machine, const std::string& name,
                           platform::ServiceState state, bool start_fails = false,
                           bool stop_hangs = false) {
  auto done = machine.machine().Change([&](standin::Documents& documents) {
    return standin::PutService(documents, {.name = name,
                                           .image_path = "C:\\VOVARU\\" + name + ".exe",
                                           .state = state,
                                           .start_fails = start_fails,
                                           .stop_hangs = stop_hangs});
  });
  ASSERT_TRUE(done.has_value());
}

// Makes the loopback proxy at `port` the system proxy of the machine's user.
inline void SetUserProxy(int port) {
  auto key = platform::RegistryKey::Create(
      platform::RegistryRoot::kCurrentUser,
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
      platform::RegistryAccess::kReadWrite, platform::RegistryView::k64);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SetDword("ProxyEnable", 1).has_value());
  ASSERT_TRUE(key->SetString("ProxyServer", "127.0.0.1:" + std::to_string(port)).has_value());
}

// Puts this build's fendrel-machine and the stand-in programs first on PATH.
inline void UseStandInPrograms() {
  static const std::string original = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  const std::string path =
      std::string(paths::kMachineToolDir) + ":" + paths::kStandinBinDir + ":" + original;
  ::setenv("PATH", path.c_str(), 1);
}

// Runs this build's fendrel-machine on the current machine; its output. Its
// exit code is checked unless `expected_exit` is nullopt.
inline std::string MachineTool(std::vector<std::string> arguments,
                               std::optional<int> expected_exit = 0) {
  arguments.insert(arguments.begin(), std::string(paths::kMachineToolDir) + "/fendrel-machine");
  ChildProcess tool(arguments, std::filesystem::temp_directory_path());
  auto outcome = tool.Finish();
  if (expected_exit) {
    EXPECT_EQ(outcome.exit_code, *expected_exit) << outcome.output;
  }
  return outcome.output;
}

// The fixed waits the plug-in asked for on the machine, in milliseconds.
inline std::vector<long> RecordedWaits(const StandInMachine& machine) {
  std::vector<long> waits;
  std::istringstream lines(machine.machine().Waits().value_or(""));
  for (std::string line; std::getline(lines, line);) waits.push_back(std::stol(line));
  return waits;
}

}  // namespace fendrel::test
