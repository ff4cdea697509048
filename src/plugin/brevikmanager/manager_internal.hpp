#pragma once

// What the legacy-agent manager's own files share (install.cpp, prerequisites.cpp,
// registration.cpp, regeneration.cpp, service_probe.cpp) and no other module
// needs: names of the agent's parts, registry and settings-file helpers.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/registry.hpp"

namespace fendrel::brevikmanager {

// The transaction the manager's own log lines carry.
inline constexpr char kPluginTxn[] = "FENDREL-PLUGIN";

inline constexpr char kControllerDesktop[] = "PEXOYUPACTL";
inline constexpr char kControllerServer[] = "PEXOWIRACTL";
inline constexpr char kScheduler[] = "PEXOScheduler";
inline constexpr char kMobileIni[] = "PexoMobile.ini";
// The edition settings file's folder under the Talvora folder; fixed, unlike
// the set-up folder of BrevikSetupDir.
inline constexpr char kEditionSetupFolder[] = "legacysetup";

// SOFTWARE\VOVARU (32-bit view) open to read and write, made when missing;
// "Failed to create VOVARU key in registry %v" when it cannot be made.
Result<platform::RegistryKey> OpenOrCreateLegacyKey(logger::Log& log, std::string_view txn);

// Puts `regID`, the REGID a regeneration cleared, back under SOFTWARE\VOVARU
// (32-bit view) while its REGID is empty; nothing to do for an empty `regID`,
// a REGID written since or a key that is gone. "its REGID ... could not be put
// back: ..." when it cannot.
Result<> PutBackRegID(logger::Log& log, std::string_view txn, const std::string& regID);
// The status file not written, as the request's error: "Error in updating
// config file" and what the writer's coded error says, without its call stack
// (the host gets this text); the log gets that error in its detailed form.
Error StatusNotUpdated(logger::Log& log, std::string_view txn, const Error& cause);

// AgentType of the edition settings file (EditionSettingsFile); empty, and
// logged, when it cannot be read.
std::string EditionSettingsAgentType(logger::Log& log, std::string_view txn,
                                     std::string_view talvoraCode);

}  // namespace fendrel::brevikmanager
