#pragma once

// The start-up of the plug-in's process: the first logger, the single-instance
// guard, the command line, the status and configuration files, the logger
// from the configuration, the installer guard, and the one request.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "platform/named_mutex.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::entry {

inline constexpr char kMutexName[] = "Global\\fendrelpluginmutex";
inline constexpr std::chrono::milliseconds kMutexWait{1'200'000};  // 20 minutes
inline constexpr char kStatusFileName[] = "fendrel_agent_plugin_status.json";
inline constexpr char kLogFileName[] = "fendrel_agent_plugin.log";
inline constexpr char kServiceName[] = "FENDREL-PLUGIN";
inline constexpr char kStartupTransaction[] = "fendrel-plugin";

// The logger of the start-up, at INFO, writing to "fendrel_agent_plugin.log"
// beside the executable or to the second argument. Ends the process (exit
// code 1) when it cannot be made.
void createInitialConfigLogger();

// The logger as the configuration sets it; ends the process on failure.
void updateLogger(const model::PluginConfig& config);

// The run operation of the command line; the list it is given is ignored (the
// whole process argument list is read). Ends the process on a start-up
// failure; otherwise answers the one request and succeeds.
Result<> runPlugin(const std::vector<std::string>& ignored);

// The single-instance guard: a handle and what the system said when making it.
using MutexHandle = platform::NamedMutex;
std::pair<MutexHandle, std::optional<Error>> CreateMutex(const std::string& name);
void ReleaseMutex(MutexHandle& handle);
void CloseHandle(MutexHandle& handle);

}  // namespace fendrel::entry
