/*
 * Fills the process's shared record of paths, defaults first and then whatever the argument list
 * overrides. GetServiceInit hands out the same object on each call, and its paths stay empty until
 * SetupOsArgs has run.
 */
#include "plugin/entry/service_init.hpp"

#include <filesystem>

#include "platform/paths.hpp"

namespace fendrel::entry {

void ServiceInit::SetupOsArgs(const std::string& defaultConfigPath,
                              const std::string& defaultLogPath,
                              const std::vector<std::string>& arguments, int configIndex_,
                              int logIndex_) {
  configFilePath = defaultConfigPath;
  logFilePath = defaultLogPath;
  configIndex = configIndex_;
  logIndex = logIndex_;
  // An index outside the list gives an empty string, which keeps the default: with two arguments,
  // index 2 leaves the default log path.
  const auto at = [&](int index) -> std::string {
    if (index < 0 || static_cast<std::size_t>(index) >= arguments.size()) return {};
    return arguments[static_cast<std::size_t>(index)];
  };
  if (const auto config = at(configIndex); !config.empty()) configFilePath = config;
  if (const auto log = at(logIndex); !log.empty()) logFilePath = log;
  if (!arguments.empty() && !arguments.front().empty()) {
    executablePath = FolderOf(arguments.front());
  }
}

ServiceInit& GetServiceInit() {
  static ServiceInit record;
  return record;
}

std::string FolderOf(const std::string& path) {
  const auto folder = platform::FilePath(path).parent_path();
  return folder.empty() ? std::string(".") : platform::PathText(folder);
}

}  // namespace fendrel::entry
