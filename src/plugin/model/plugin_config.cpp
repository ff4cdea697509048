/*
 * Holds the tables that connect JSON keys with the members of the plug-in's configuration records,
 * and the built-in registration token key. PluginConfig's table has a row for pluginPath, whose
 * own keys come from PluginPath::Fields, so the route paths form a nested object inside the
 * configuration. The tables are plain pairings of a name with a member pointer: no default, range
 * or unit is checked here, so that has to happen where a setting is used.
 */
#include "plugin/model/plugin_config.hpp"

#include "common/json/record.hpp"

namespace fendrel::model {

// The paths of the five routes. A key here is the outside name of a path, not the path itself: the
// value stored under "moveAgent" is what the configuration assigns to that route.
// "uninstallBrevik" in this table is also distinct from "UninstallBrevik" in PluginConfig, which
// differs in its first letter and sits one level higher.
const json::FieldTable<PluginPath>& PluginPath::Fields() {
  // A function-local static is built on the first call, and C++ guarantees that this happens once
  // even if threads arrive together. Later calls return the same table, so the reference stays
  // usable after the call.
  static const json::FieldTable<PluginPath> fields{
      json::Member("installBrevik", &PluginPath::installBrevik),
      json::Member("uninstallBrevik", &PluginPath::uninstallBrevik),
      json::Member("regenerateregid", &PluginPath::regenerateregid),
      json::Member("forceregenerateregid", &PluginPath::forceregenerateregid),
      json::Member("moveAgent", &PluginPath::moveAgent),
  };
  return fields;
}

// NOLINTNEXTLINE(readability-function-size): one row per setting
const json::FieldTable<PluginConfig>& PluginConfig::Fields() {
  using C = PluginConfig;
  // In each row the key is spelled exactly like its member, odd spellings such as
  // "LegacyExecuatbles" and "LegacySetupDnldRetryCount" included. The key is a separate string:
  // renaming a member does not rename it, and changing the string breaks the match with
  // configurations that use the old one. A new setting needs a row here as well as a member, or
  // the table does not connect it to JSON. Settings with the suffixes INT, QA and PROD, or YUPA
  // and WIRA, are independent members, so changing one leaves its siblings as they are.
  static const json::FieldTable<PluginConfig> fields{
      json::Member("pluginPath", &C::pluginPath),
      json::Member("logLevel", &C::logLevel),
      json::Member("maxLogFileSizeInMB", &C::maxLogFileSizeInMB),
      json::Member("oldLogFileToKeep", &C::oldLogFileToKeep),
      json::Member("UninstallBrevik", &C::UninstallBrevik),
      json::Member("Environment", &C::Environment),
      json::Member("ProdURL", &C::ProdURL),
      json::Member("IntURL", &C::IntURL),
      json::Member("QaURL", &C::QaURL),
      json::Member("PrimaryWebPostURLINT", &C::PrimaryWebPostURLINT),
      json::Member("SecondaryWebPostURLINT", &C::SecondaryWebPostURLINT),
      json::Member("UpdateURLINT", &C::UpdateURLINT),
      json::Member("PrimaryWebPostURLQA", &C::PrimaryWebPostURLQA),
      json::Member("SecondaryWebPostURLQA", &C::SecondaryWebPostURLQA),
      json::Member("UpdateURLQA", &C::UpdateURLQA),
      json::Member("PrimaryWebPostURLPROD", &C::PrimaryWebPostURLPROD),
      json::Member("SecondaryWebPostURLPROD", &C::SecondaryWebPostURLPROD),
      json::Member("UpdateURLPROD", &C::UpdateURLPROD),
      json::Member("PrimaryWebPostURL", &C::PrimaryWebPostURL),
      json::Member("SecondaryWebPostURL", &C::SecondaryWebPostURL),
      json::Member("TempLocation", &C::TempLocation),
      json::Member("TalvoraTempLocationLinuxDarwin", &C::TalvoraTempLocationLinuxDarwin),
      json::Member("BrevikInstallationDirLinux", &C::BrevikInstallationDirLinux),
      json::Member("TalvoraInstallationDirLinux", &C::TalvoraInstallationDirLinux),
      json::Member("BrevikInstallationDirDarwin", &C::BrevikInstallationDirDarwin),
      json::Member("BrevikUninstallLinux", &C::BrevikUninstallLinux),
      json::Member("BrevikUninstallDarwin", &C::BrevikUninstallDarwin),
      json::Member("BrevikUninstallWindows", &C::BrevikUninstallWindows),
      json::Member("BrevikUninstallWindowsXML", &C::BrevikUninstallWindowsXML),
      json::Member("BrevikSetup32LinuxURL", &C::BrevikSetup32LinuxURL),
      json::Member("BrevikSetup64LinuxURL", &C::BrevikSetup64LinuxURL),
      json::Member("BrevikSetupDarwinURL", &C::BrevikSetupDarwinURL),
      json::Member("BrevikSetupDir", &C::BrevikSetupDir),
      json::Member("DownloadedYUPA", &C::DownloadedYUPA),
      json::Member("DownloadedWIRA", &C::DownloadedWIRA),
      json::Member("DeleteLegacySetup", &C::DeleteLegacySetup),
      json::Member("IsUninstalled", &C::IsUninstalled),
      json::Member("BrevikSetupYUPAURL", &C::BrevikSetupYUPAURL),
      json::Member("BrevikSetupWIRAURL", &C::BrevikSetupWIRAURL),
      json::Member("BrevikSetupYUPAMD5URL", &C::BrevikSetupYUPAMD5URL),
      json::Member("BrevikSetupWIRAMD5URL", &C::BrevikSetupWIRAMD5URL),
      json::Member("MoveVOVARUBKPFilesFolders", &C::MoveVOVARUBKPFilesFolders),
      json::Member("VCRedistributables", &C::VCRedistributables),
      json::Member("LegacyServices", &C::LegacyServices),
      json::Member("LegacyDesktopServices", &C::LegacyDesktopServices),
      json::Member("LegacyServerServices", &C::LegacyServerServices),
      json::Member("LegacyProcesses", &C::LegacyProcesses),
      json::Member("LegacyDesktopProcesses", &C::LegacyDesktopProcesses),
      json::Member("LegacyServerProcesses", &C::LegacyServerProcesses),
      json::Member("LegacyDLLS", &C::LegacyDLLS),
      json::Member("LegacyServicesToRegister", &C::LegacyServicesToRegister),
      json::Member("LegacyDesktopServicesToRegister", &C::LegacyDesktopServicesToRegister),
      json::Member("LegacyServerServicesToRegister", &C::LegacyServerServicesToRegister),
      json::Member("LegacyExecuatbles", &C::LegacyExecuatbles),
      json::Member("LegacyDesktopExecuatbles", &C::LegacyDesktopExecuatbles),
      json::Member("LegacyServerExecuatbles", &C::LegacyServerExecuatbles),
      json::Member("LegacySetupDnldRetryCount", &C::LegacySetupDnldRetryCount),
      json::Member("LegacySetupDnldRetryDelayInSeconds", &C::LegacySetupDnldRetryDelayInSeconds),
      json::Member("DeleteFileRetryCount", &C::DeleteFileRetryCount),
      json::Member("DeleteFileRetryDelayInSeconds", &C::DeleteFileRetryDelayInSeconds),
      json::Member("StopProcessSleepInSeconds", &C::StopProcessSleepInSeconds),
      json::Member("ChildProgramTimeoutInSeconds", &C::ChildProgramTimeoutInSeconds),
      json::Member("WaitUntilReady", &C::WaitUntilReady),
      json::Member("UnpackSpaceMarginMiB", &C::UnpackSpaceMarginMiB),
      json::Member("MaxUnpackedSizeMiB", &C::MaxUnpackedSizeMiB),
      json::Member("MaxPackageEntries", &C::MaxPackageEntries),
      json::Member("RequestReadTimeoutInSeconds", &C::RequestReadTimeoutInSeconds),
      json::Member("DeltaDownloads", &C::DeltaDownloads),
      json::Member("StartProcessSleepInSeconds", &C::StartProcessSleepInSeconds),
      json::Member("QELHelpDeskSleepInSeconds", &C::QELHelpDeskSleepInSeconds),
      json::Member("QELHelpDeskRetryCount", &C::QELHelpDeskRetryCount),
      json::Member("QELHelpDeskRetryDelayInSeconds", &C::QELHelpDeskRetryDelayInSeconds),
      json::Member("LegacyServicesRegisterRetryCount", &C::LegacyServicesRegisterRetryCount),
      json::Member("LegacyServicesRegisterRetryDelayInSeconds",
                   &C::LegacyServicesRegisterRetryDelayInSeconds),
      json::Member("WebClientConfig", &C::WebClientConfig),
      json::Member("ValidateSSLCertificate", &C::ValidateSSLCertificate),
      json::Member("RegistrationTokenKey", &C::RegistrationTokenKey),
      json::Member("PackageSigningKeys", &C::PackageSigningKeys),
      json::Member("PackageSignatureSuffix", &C::PackageSignatureSuffix),
  };
  return fields;
}

// Gives the built-in key as a fresh string, so a caller can change or keep its copy without
// affecting later calls.
std::string DefaultRegistrationTokenKey() {
  // The value comes from a macro, so it is fixed when this file is compiled and changing it takes
  // a rebuild. The macro must expand to something a std::string can be made from, such as a string
  // literal.
  return FENDREL_DEFAULT_REGISTRATION_TOKEN_KEY;
}

}  // namespace fendrel::model
