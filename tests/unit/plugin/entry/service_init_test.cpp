/*
 * Checks how the start arguments replace the default paths, and how the folder of a path is
 * formed.
 */
#include "plugin/entry/service_init.hpp"

#include <gtest/gtest.h>

namespace fendrel::entry {
namespace {

TEST(ServiceInit, ArgumentsReplaceTheDefaultsWhenPresentAndNotEmpty) {
  struct Row {
    std::vector<std::string> arguments;
    std::string config;
    std::string log;
    std::string executable;
  };
  const Row rows[] = {
      {{}, "cfg.json", "plugin.log", ""},
      {{"plugin"}, "cfg.json", "plugin.log", "."},
      {{"/opt/talvora/plugin", "/etc/c.json"}, "/etc/c.json", "plugin.log", "/opt/talvora"},
      {{"bin/plugin", "", ""}, "cfg.json", "plugin.log", "bin"},
      {{"bin/plugin", "c.json", "l.log", "extra"}, "c.json", "l.log", "bin"},
      {{"", "c.json"}, "c.json", "plugin.log", ""},
  };
  for (const Row& row : rows) {
    ServiceInit init;
    // Arguments 1 and 2 are the config and log paths; the one at 0 gives the executable's folder,
    // so /opt/talvora/plugin yields /opt/talvora. A missing or empty argument keeps the default,
    // and further ones are ignored.
    init.SetupOsArgs("cfg.json", "plugin.log", row.arguments, 1, 2);
    const std::string what = row.arguments.empty() ? "(none)" : row.arguments.front();
    EXPECT_EQ(init.GetConfigPath(), row.config) << what;
    EXPECT_EQ(init.GetLogFilePath(), row.log) << what;
    EXPECT_EQ(init.GetExecutablePath(), row.executable) << what;
  }
  // Indexes outside the list leave the defaults.
  ServiceInit init;
  // 5 lies past the end and -1 before the start.
  init.SetupOsArgs("cfg.json", "plugin.log", {"p", "a", "b"}, 5, -1);
  EXPECT_EQ(init.GetConfigPath(), "cfg.json");
  EXPECT_EQ(init.GetLogFilePath(), "plugin.log");
}

// A bare name and an empty path both give a dot, whereas an empty first argument leaves the
// executable's folder empty.
TEST(ServiceInit, FolderOfAPath) {
  EXPECT_EQ(FolderOf("fendrel_agent_plugin_cfg.json"), ".");
  EXPECT_EQ(FolderOf("./fendrel_agent_plugin_cfg.json"), ".");
  EXPECT_EQ(FolderOf("/etc/talvora/cfg.json"), "/etc/talvora");
  EXPECT_EQ(FolderOf(""), ".");
}

}  // namespace
}  // namespace fendrel::entry
