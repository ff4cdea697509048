#pragma once

// The command-line record of the process: which argument positions hold the
// configuration path and the log path, and what they hold.

#include <string>
#include <vector>

namespace fendrel::entry {

class ServiceInit {
 public:
  // Keeps the defaults and the indexes; an argument inside the list and not
  // empty replaces its default; the executable path is the folder of the first
  // argument when there is one.
  void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                   const std::vector<std::string>& arguments, int configIndex, int logIndex);

  const std::string& GetConfigPath() const { return configFilePath; }
  const std::string& GetLogFilePath() const { return logFilePath; }
  const std::string& GetExecutablePath() const { return executablePath; }

 private:
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;
};

// The process's one record, made on first use.
ServiceInit& GetServiceInit();

// The folder part of a path of this machine: "." when it has none.
std::string FolderOf(const std::string& path);

}  // namespace fendrel::entry
