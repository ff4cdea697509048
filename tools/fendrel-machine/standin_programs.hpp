#pragma once

// The programs the plug-in runs on Windows, acting on the stand-in machine:
// the system's taskkill, regsvr32.exe and powershell (its BITS transfer), and
// the legacy agent's own programs. Each records its call line in the machine
// first, and fails on purpose (exit status 1) when the machine marks its file
// name as failing. Each returns the exit status of the program it stands for.

#include <string>
#include <vector>

namespace fendrel::machine_tool {

// The machine setting that fixes the REGID the stand-in help desk writes.
inline constexpr const char* kHelpDeskRegIDSetting = "helpdesk_regid";

int TaskKill(const std::vector<std::string>& arguments);
int RegSvr32(const std::vector<std::string>& arguments);
int PowerShell(const std::vector<std::string>& arguments);

// `role` says which program it is ("service", "helpdesk", "uninstall", "kill",
// "webroot", "redist", "program", "setup:EDITION:VERSION"); `program` is the
// host path of the script that runs, `arguments` what it was given.
int AgentProgram(const std::string& role, const std::string& program,
                 const std::vector<std::string>& arguments);

}  // namespace fendrel::machine_tool
