#pragma once

// Quieting the legacy agent and waking it again: its Windows services stopped
// or started one by one, its processes ended. Passes go on past every failure,
// logging it; PEXOPasswordVault is handled last by every service pass.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/process.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

inline constexpr char kPasswordVaultService[] = "PEXOPasswordVault";

// Runs a program to its end, waiting at most ChildProgramTimeoutInSeconds of
// the process's configuration: one still running then is ended, and the run
// fails naming it.
Result<platform::ProgramResult> RunBounded(const std::vector<std::string>& command,
                                           bool capture_output);

// stopAllServices, then killAllProcesses.
void stopKillServicesAndProcessess(const model::PluginConfig& config, logger::Log& log,
                                   std::string_view txn);
// Every legacy service of both editions.
void stopAllServices(const model::PluginConfig& config, logger::Log& log, std::string_view txn);
// Each service, 2 seconds apart: stopped (and waited for) when it runs.
void stopServices(logger::Log& log, std::string_view txn, std::span<const std::string> services);
// Each service, 2 seconds apart: started when it does not run. Succeeds when
// at least one service could be opened and queried; else "Unable to start
// legacy services".
Result<> startServices(logger::Log& log, std::string_view txn,
                       std::span<const std::string> services);
// Whether every one of the services, PEXOPasswordVault with them, that is
// installed runs (or is starting); one that is not installed does not count.
bool AllServicesRunning(std::span<const std::string> services);
// Every legacy process of both editions, in two passes 10 seconds apart.
void killAllProcesses(const model::PluginConfig& config, logger::Log& log, std::string_view txn);
// Each named program that runs (a name matches any executable containing it).
void killProcessess(logger::Log& log, std::string_view txn, std::span<const std::string> names);
// taskkill /im NAME /T /F, then the legacy agent's PEXOKill.exe, both waited
// for; their outcomes do not matter.
Result<> killProcessByName(std::string_view name);

}  // namespace fendrel::brevikmanager
