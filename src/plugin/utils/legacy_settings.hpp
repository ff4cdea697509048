#pragma once

// The legacy agent's settings files the plug-in reads and writes:
// PexoMobile.ini (section MACHINE_INFO) and Configuration\DeviceList.ini (one
// section per machine). Paths are Windows path texts. The writers report only
// a file that cannot be read, logging it at error level; a failed write-back
// is ignored.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::utils {

inline constexpr char kMachineInfoSection[] = "MACHINE_INFO";

// AgentType of MACHINE_INFO; an error when the file, the section or the key is missing.
Result<std::string> ReadMobileINIAgentType(std::string_view path);
// Clears DCRegId and sets RegisterID in MACHINE_INFO; gives MachineName with
// its "%(key)s" references filled in (empty, and added, when missing).
Result<std::string> ResetMobileINIRegisterID(std::string_view path, std::string_view registerID,
                                             std::string_view txn = "FENDREL-PLUGIN");
// Sets RegID in the machine's section.
Result<> UpdateDeviceListINIRegID(std::string_view path, std::string_view section,
                                  std::string_view regID, std::string_view txn = "FENDREL-PLUGIN");
// Clears DCRegId, sets RegisterID to "PREFIX_SECONDS" (now, in seconds since
// 1970) and AgentType, in MACHINE_INFO.
Result<> UpdateMobileINIAgentType(std::string_view path, std::string_view agentType,
                                  std::string_view registerIDPrefix,
                                  std::string_view txn = "FENDREL-PLUGIN");

// AgentType of MACHINE_INFO set to `agentType` when it names anything else
// (the rest of the file untouched; a file without the key names nothing and
// is left as it is); whether it had to change. A file that cannot be read or
// written is an error.
Result<bool> AlignMobileINIAgentType(std::string_view path, std::string_view agentType);

}  // namespace fendrel::utils
