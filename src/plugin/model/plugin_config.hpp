#pragma once

// The plug-in's configuration record, read once at start-up from
// "fendrel_agent_plugin_cfg.json" and shared read-only afterwards (except the
// environment fields, which the dispatcher sets in memory). Fields keep the
// names of the file's keys. Fields marked "not used" are accepted and kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/fields.hpp"
#include "common/logger/level.hpp"
#include "common/webclient/client_config.hpp"

namespace fendrel::model {

// The proxy the host sends with each request (Base64 of its JSON form).
using ProxySetting = webclient::ProxySetting;

// The URL paths of the five routes.
struct PluginPath {
  std::string installBrevik;
  std::string uninstallBrevik;
  std::string regenerateregid;
  std::string forceregenerateregid;
  std::string moveAgent;

  static const json::FieldTable<PluginPath>& Fields();
};

struct PluginConfig {
  PluginPath pluginPath;
  logger::LogLevel logLevel;            // any value but a level name means INFO
  std::int64_t maxLogFileSizeInMB = 0;  // narrowed to 32 bits by the logger; <= 0: 20
  std::int32_t oldLogFileToKeep = 0;    // <= 0: 5
  bool UninstallBrevik = false;         // not used
  std::string Environment;              // set in memory by the dispatcher
  std::string ProdURL;                  // set in memory by the dispatcher
  std::string IntURL;                   // set in memory by the dispatcher
  std::string QaURL;                    // set in memory by the dispatcher
  std::string PrimaryWebPostURLINT;     // not used
  std::string SecondaryWebPostURLINT;   // not used
  std::string UpdateURLINT;             // not used
  std::string PrimaryWebPostURLQA;      // not used
  std::string SecondaryWebPostURLQA;    // not used
  std::string UpdateURLQA;              // not used
  std::string PrimaryWebPostURLPROD;    // not used
  std::string SecondaryWebPostURLPROD;  // not used
  std::string UpdateURLPROD;            // not used
  std::string PrimaryWebPostURL;        // not used
  std::string SecondaryWebPostURL;      // not used
  // Folder, relative to the Talvora installation folder, cleared of the legacy installers.
  std::string TempLocation;
  std::string TalvoraTempLocationLinuxDarwin;  // not used
  std::string BrevikInstallationDirLinux;      // not used
  std::string TalvoraInstallationDirLinux;     // not used
  std::string BrevikInstallationDirDarwin;     // not used
  std::string BrevikUninstallLinux;            // not used
  std::string BrevikUninstallDarwin;           // not used
  std::string BrevikUninstallWindows;          // uninstall program of the legacy agent
  std::string BrevikUninstallWindowsXML;       // its uninstall data file
  std::string BrevikSetup32LinuxURL;           // not used
  std::string BrevikSetup64LinuxURL;           // not used
  std::string BrevikSetupDarwinURL;            // not used
  // Folder, relative to the Talvora installation folder, of the legacy set-up package.
  std::string BrevikSetupDir;
  std::string DownloadedYUPA;  // desktop package for an install from source
  std::string DownloadedWIRA;  // server package for an install from source
  bool DeleteLegacySetup = false;
  bool IsUninstalled = false;
  std::string BrevikSetupYUPAURL;
  std::string BrevikSetupWIRAURL;
  std::string BrevikSetupYUPAMD5URL;
  std::string BrevikSetupWIRAMD5URL;
  std::vector<std::string> MoveVOVARUBKPFilesFolders;  // carried over from the backup
  std::vector<std::string> VCRedistributables;
  std::vector<std::string> LegacyServices;
  std::vector<std::string> LegacyDesktopServices;
  std::vector<std::string> LegacyServerServices;
  std::vector<std::string> LegacyProcesses;
  std::vector<std::string> LegacyDesktopProcesses;
  std::vector<std::string> LegacyServerProcesses;
  std::vector<std::string> LegacyDLLS;
  std::vector<std::string> LegacyServicesToRegister;
  std::vector<std::string> LegacyDesktopServicesToRegister;
  std::vector<std::string> LegacyServerServicesToRegister;
  std::vector<std::string> LegacyExecuatbles;  // the key is spelled so
  std::vector<std::string> LegacyDesktopExecuatbles;
  std::vector<std::string> LegacyServerExecuatbles;
  std::int32_t LegacySetupDnldRetryCount = 0;
  std::int32_t LegacySetupDnldRetryDelayInSeconds = 0;
  std::int32_t DeleteFileRetryCount = 0;
  std::int32_t DeleteFileRetryDelayInSeconds = 0;
  std::int32_t StopProcessSleepInSeconds = 0;
  std::int32_t StartProcessSleepInSeconds = 0;  // not used
  std::int32_t QELHelpDeskSleepInSeconds = 0;
  std::int32_t QELHelpDeskRetryCount = 0;
  std::int32_t QELHelpDeskRetryDelayInSeconds = 0;
  std::int32_t LegacyServicesRegisterRetryCount = 0;
  std::int32_t LegacyServicesRegisterRetryDelayInSeconds = 0;
  // The longest wait for a program run to its end (uninstaller, PowerShell
  // transfer, redistributables, regsvr32, taskkill, PEXOKill, installers),
  // well under the 20 minutes another plug-in waits for the mutex; one still
  // running then is ended and its step fails. Not positive: no limit.
  std::int32_t ChildProgramTimeoutInSeconds = 600;
  // The agent's programs and services are waited for until they are ready
  // (a program ended, a service installed or running, the RegID written, the
  // processes gone), each wait never longer than its fixed pause; off: the
  // fixed pauses.
  bool WaitUntilReady = false;
  // A package is unpacked only when what it unpacks to, plus this margin,
  // fits in the free space of the agent's volume; one that unpacks to more
  // than MaxUnpackedSizeMiB is refused whatever the space. Both are decided
  // before the agent is stopped.
  std::int64_t UnpackSpaceMarginMiB = 64;
  std::int64_t MaxUnpackedSizeMiB = 4096;
  // A package of more entries than this is refused, before the agent is
  // stopped, as soon as its listing passes the count (what the check holds in
  // memory grows with the entries). Not positive: no cap.
  std::int64_t MaxPackageEntries = 100000;
  // The longest wait for the host's request on standard input; a request that
  // has not arrived whole by then is answered as a malformed one. Not
  // positive: no limit.
  std::int32_t RequestReadTimeoutInSeconds = 120;
  // A package that installed is kept in the plug-in's folder, and an update
  // fetches only the entries of the new package the kept one lacks (HTTP
  // ranges), falling back to the whole download on any doubt. Off: every
  // update downloads the whole package and nothing is kept.
  bool DeltaDownloads = false;
  std::optional<webclient::ClientConfig> WebClientConfig;  // absent: every setting zero
  bool ValidateSSLCertificate = false;
  // The AES-256 key of the registration token; the reader fills in the default
  // key setting when the file has none.
  std::string RegistrationTokenKey;
  // Public keys (PEM, ECDSA P-256) of the package's publisher. Empty: packages
  // are checked only against their published digest. Set: a package is
  // unpacked only when the signature published beside it (its URL followed by
  // PackageSignatureSuffix) verifies with one of them.
  std::vector<std::string> PackageSigningKeys;
  std::string PackageSignatureSuffix = ".sig";

  static const json::FieldTable<PluginConfig>& Fields();
};

// The key used when the configuration names none. It is a build setting
// (FENDREL_DEFAULT_REGISTRATION_TOKEN_KEY), not part of the code.
std::string DefaultRegistrationTokenKey();

}  // namespace fendrel::model
