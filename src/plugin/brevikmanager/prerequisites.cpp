// What the install route must know before it touches the machine: the running
// edition, the published package and whether it is installed already; and the
// set-up folder's settings file and clean-up.

#include <algorithm>
#include <filesystem>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/manager_texts.hpp"
#include "plugin/brevikmanager/service_probe.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/config/config.hpp"
#include "plugin/legacy/legacy_registry.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/legacy_settings.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

// Log code for every failure DeleteSetupFolder reports, the refusal to remove a folder included.
constexpr char kInstallFailure[] = "Failed-To-InstallBrevik";
// DeleteSetupFolder looks for both names on each run and skips whichever is not there.
constexpr const char* kInstallers[] = {"YUPASetup.exe", "WIRASetup.exe"};

// Whether `folder` lies below `parent` (not `parent` itself), letter case
// aside, as Windows compares paths.
bool IsBelow(std::string_view folder, std::string_view parent) {
  const std::string inner = text::AsciiLower(winpath::Clean(folder));
  // The trailing backslash keeps a sibling from passing as a child: with the parent C:\Talvora,
  // outer is "c:\talvora\", which C:\Talvora2\Setup does not start with, while C:\Talvora\Setup
  // does.
  const std::string outer = text::AsciiLower(winpath::Clean(parent)) + "\\";
  return inner.size() > outer.size() && inner.starts_with(outer);
}

}  // namespace

model::PrerequisiteCheck brevikManager::CheckPrerequisitesToInstallBrevik(std::string_view) {
  return {};
}

// Runs from the cheapest refusal to the final comparison: the uninstalled flag, the running
// controller, the published MD5, then the status file. The flag in the middle of the decision is
// true only on the two exits that take the package as installed already; false with no error lets
// the installation go ahead. The order matters, since GetZIPMD5 may record a SetupType that the
// status checks then work with.
model::InstallDecision brevikManager::CheckPrerequisitesToInstallBrevikForWindows(
    std::string_view txn, const model::ProxySetting* proxy) {
  if (config->IsUninstalled) {
    return {"", false, MakeError("IsUnistalledFlag is true. Skipping Downloading 1.0 ")};
  }
  const std::string edition = ProbeRunningController(*log, txn);
  // No running controller found gives the default decision, before anything is requested over the
  // network.
  if (edition.empty()) return {};

  auto published = GetZIPMD5(txn, proxy);
  if (published.error) {
    return {edition, false,
            WrapError(*published.error, "GetZIPMD5. zipMD5: {} Error: {}", published.md5,
                      *published.error)};
  }
  auto& status = *statusConfig;
  log->Debug(txn, "Update EnabledSetupType  {} and SetupType {}", status.EnabledSetupType,
             status.SetupType);
  // A requested change of edition is settled before the MD5 is looked at, so that a matching MD5
  // cannot hold it back. Both values must be edition codes; an empty or unknown one on either side
  // does not count as a change.
  if (model::IsEditionCode(status.EnabledSetupType) && model::IsEditionCode(status.SetupType) &&
      status.EnabledSetupType != status.SetupType) {
    return {edition, false, std::nullopt};
  }
  if (status.CurrentMD5Value.empty()) {
    // A running agent and nothing recorded: it is taken as the published package.
    if (auto recorded = config::UpdateCurrentMd5Value(statusConfig, statusPath, published.md5);
        !recorded) {
      return {edition, false, StatusNotUpdated(*log, txn, recorded.error())};
    }
    // Unlike a failed write of the MD5, which ends the decision above, a failure here is only
    // logged and the package still counts as installed.
    if (auto flagged = config::UpdateIsInstalled(statusConfig, statusPath, true); !flagged) {
      log->Error(txn, "FailedUpdateIsInstalled", "Failed to update IsInstalled flag {}",
                 flagged.error());
    }
    StartStoppedServices(txn);
    // This exit carries an error together with true, so a caller must not read the error alone as
    // "not installed".
    return {edition, true, MakeError("Found 1.0 installed. Skipping Installation")};
  }
  log->Debug(kPluginTxn, "zipMD5 : {} CurrentMd5Value : {}", published.md5, status.CurrentMD5Value);
  // The MD5 texts are compared exactly as served and recorded. A match counts only while the
  // status also has IsVOVARUInstalled set; otherwise the last return has the package installed
  // again.
  if (published.md5 == status.CurrentMD5Value && status.IsVOVARUInstalled) {
    if (auto mixed = EditionDisagreement(edition)) {
      log->Info(txn, "The legacy agent is not of one edition ({}): installing the package again",
                *mixed);
      return {edition, false, std::nullopt};
    }
    log->Info(txn, "Same MD5 of the zip. skipping download and installation");
    // A package that is current but has stopped services gets them started instead of being
    // installed again.
    StartStoppedServices(txn);
    return {edition, true, std::nullopt};
  }
  return {edition, false, std::nullopt};
}

// Holds the recorded SetupType against two witnesses, first the controller that runs, then the
// AgentType in the installed settings file. The text it gives is the reason for the log; nothing
// means that no disagreement was found.
std::optional<std::string> brevikManager::EditionDisagreement(std::string_view running) const {
  const std::string& recorded = statusConfig->SetupType;
  // getSetupType can record a value that is no edition code; there is then nothing to compare
  // with, and that alone must not trigger a new installation.
  if (!model::IsEditionCode(recorded)) return std::nullopt;
  if (running != recorded) {
    return fmt::format("the controller of {} runs, the status says {}", running, recorded);
  }
  // The set-up copy is refreshed from this file by every install request. A
  // file that says nothing (missing, unreadable) names no other edition.
  const std::string installed = utils::VOVARUDirLocation() + "\\" + kMobileIni;
  auto type = utils::ReadMobileINIAgentType(installed);
  if (type && *type != recorded) {
    return fmt::format("{} says AgentType={}, the status says {}", installed, *type, recorded);
  }
  return std::nullopt;
}

// Best effort: a failed start is logged and not returned, so the decision of the calling route
// stays as it was.
void brevikManager::StartStoppedServices(std::string_view txn) {
  if (AllServicesRunning(AgentServices())) return;
  log->Info(txn, "Not every service of the legacy agent runs: starting them");
  if (auto started = startServices(*log, txn, AgentServices()); !started) {
    log->Error(txn, "ErrFailedToStartService", "{}", started.error());
  }
}

// The setup type has to be known first, because it selects the URL of the MD5 file. When detection
// fails, the identity comes back with both texts empty and nothing is requested.
model::PackageIdentity brevikManager::GetZIPMD5(std::string_view txn,
                                                const model::ProxySetting* proxy) {
  auto setupType = getSetupType(txn);
  if (!setupType) {
    return {"", "",
            WrapError(setupType.error(), "Failed to detect Server/Desktop. Error: {}",
                      setupType.error())};
  }
  if (setupType->empty())
    return {"", "", MakeError("Failed to detect Server/Desktop. Error: <nil>")};
  return PublishedMD5(txn, *setupType, proxy);
}

// Every failure gives an empty MD5 with the edition still filled in, so the error has to be
// checked before the MD5 is compared or recorded.
model::PackageIdentity brevikManager::PublishedMD5(std::string_view txn, const std::string& edition,
                                                   const model::ProxySetting* proxy) {
  // Only the desktop code selects the YUPA file; any other value, a setup type that is no edition
  // code included, takes the WIRA one.
  const std::string url = edition == model::kDesktopEdition ? config->BrevikSetupYUPAMD5URL
                                                            : config->BrevikSetupWIRAMD5URL;
  log->Info(txn, "MD File URL : {}", url);
  if (url.empty()) return {"", edition, MakeError("MD5 file URL is blank")};

  auto exchange = communication->CreateAndExecuteRequest("GET", url, txn, "", {}, proxy);
  if (exchange.error) {
    return {"", edition,
            WrapError(*exchange.error, "Failed to get response from url: {} error :{} ", url,
                      *exchange.error)};
  }
  const http::Response& response = *exchange.response;
  // Only 200 will do, because the body of another answer, such as an error page, would otherwise
  // be taken for the MD5.
  if (response.StatusCode != 200) {
    return {"", edition,
            MakeError("Failed to get correct response from url: {} statusCode :{} ", url,
                      response.StatusCode)};
  }
  // A digest is a line of text; a body too large to keep whole is no digest,
  // and a cut one must never be recorded as the package's identity.
  if (response.BodyTruncated) {
    return {"", edition,
            MakeError("Failed to Read Data of ZIP MD5 file: {} error :body larger than {} bytes ",
                      url, http::kMaxBodyInMemory)};
  }
  // The MD5 is recorded in the status file, which holds text: bytes that are
  // not (a UTF-16 file, say) would be recorded as something else, never equal
  // the served bytes again, and reinstall the package on every request.
  const bool isText =
      text::IsValidUtf8(response.Body) && std::ranges::none_of(response.Body, [](char c) {
        // Without the cast, a byte such as 0xC3 would be -61 where char is signed, fall below 0x20
        // and have valid UTF-8 refused. The zero bytes of UTF-16 text, as in 61 00 for "a", are
        // caught here.
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n';
      });
  if (!isText) {
    return {"", edition,
            MakeError("Failed to Read Data of ZIP MD5 file: {} error :the body is not text ", url)};
  }
  // The body is passed on untrimmed: a line end the server sends is part of the recorded value and
  // of later comparisons.
  return {response.Body, edition, std::nullopt};
}

// Gives a path even when the Talvora folder cannot be found; that failure shows only in the log,
// under the code the caller chose.
std::string EditionSettingsFile(logger::Log& log, std::string_view txn,
                                std::string_view talvoraCode) {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    log.Error(txn, talvoraCode, "Failed to open TalvoraInstallationDir {}", talvora.error());
  }
  std::string settings =
      fmt::format("{}\\{}\\{}", talvora.value_or(""), kEditionSetupFolder, kMobileIni);
  log.Debug(txn, "value is {}", settings);
  return settings;
}

// Logs the detailed cause itself, so callers only hand on the returned error, which carries the
// plain text.
Error StatusNotUpdated(logger::Log& log, std::string_view txn, const Error& cause) {
  log.Error(txn, "FailedToUpdateConfig", "Error in updating config file {:+}", cause);
  return WrapError(cause, texts::kStatusNotUpdated, PlainText(cause));
}

// An unreadable file and an empty AgentType both come back as "", which callers take as the sign
// to ask the operating system instead.
std::string EditionSettingsAgentType(logger::Log& log, std::string_view txn,
                                     std::string_view talvoraCode) {
  auto agentType = utils::ReadMobileINIAgentType(EditionSettingsFile(log, txn, talvoraCode));
  if (!agentType) {
    log.Error(txn, "ReadLegacyAgentMobileIni", "Failed to read ReadLegacyAgentMobileIni {}",
              agentType.error());
  }
  return agentType.value_or("");
}

Result<std::string> brevikManager::getSetupType(std::string_view txn) {
  // A recorded edition code wins over the settings file and the operating system, and is not
  // written again.
  if (model::IsEditionCode(statusConfig->SetupType)) return statusConfig->SetupType;
  // Whatever the edition settings say is the setup type, edition code or not.
  std::string setupType = EditionSettingsAgentType(*log, txn, "TalvoraInstallationDir");
  if (setupType.empty()) {
    auto server = legacy::IsServerOS();
    if (!server) return Fail(server.error());
    setupType = *server ? model::kServerEdition : model::kDesktopEdition;
  }
  // Recording the type lets later calls stop at the first check if it is an edition code. A failed
  // write fails the detection, although the type is known by then.
  if (auto recorded = config::UpdateSetupType(statusConfig, statusPath, setupType); !recorded) {
    return Fail(StatusNotUpdated(*log, txn, recorded.error()));
  }
  return setupType;
}

// On success both the settings file and its backup are there. With neither present, the installed
// agent's file is copied in and then backed up; with only one present, the other is made from it.
// An existing backup is not overwritten.
Result<> brevikManager::AssertLegacyConfigFile() {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(WrapError(talvora.error(), "No Talvora installation detected, exiting"));
  }
  const std::string folder = winpath::Join({*talvora, config->BrevikSetupDir});
  const std::string settings = winpath::Join({folder, kMobileIni});
  const std::string backup = settings + ".backup";
  if (!utils::exists(settings) && !utils::exists(backup)) {
    if (auto host = platform::HostPath(folder)) {
      std::error_code ignored;
      // The error code is dropped because the result of the copy below decides whether the step
      // failed.
      platform::CreateFolder(*host, ignored);
    }
    const std::string legacy = fmt::format("{}\\{}", utils::VOVARUDirLocation(), kMobileIni);
    if (auto copied = utils::CopyFile(legacy, settings); !copied) {
      return Fail(WrapError(copied.error(),
                            "Unable to copy PEXOMobile ini, source path is {}, destination path "
                            "is {}, error is {}",
                            legacy, settings, copied.error()));
    }
  }
  if (!utils::exists(backup)) {
    if (auto copied = utils::copyWithCreate(settings, backup); !copied) {
      return Fail(WrapError(copied.error(),
                            "Failed to create backup file PexoMobile with error : {}",
                            copied.error()));
    }
  }
  // True only when the backup was there from the start and the settings file was not, since the
  // first copy would have made the settings.
  if (!utils::exists(settings)) {
    if (auto copied = utils::copyWithCreate(backup, settings); !copied) {
      return Fail(WrapError(copied.error(), "Failed to create file PexoMobile with error : {}",
                            copied.error()));
    }
  }
  return {};
}

// Returns nothing: each failure is logged and the clean-up goes on, except that without a Talvora
// folder there is no path to work from. DeleteLegacySetup governs the set-up folder only; the
// installers are removed either way.
void brevikManager::DeleteSetupFolder() {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    log->Error(kPluginTxn, kInstallFailure, "Failed to get TalvoraInstallationDir, err: {}",
               talvora.error());
    return;
  }
  const std::string folder = winpath::Join({*talvora, config->BrevikSetupDir});
  if (config->DeleteLegacySetup && utils::exists(folder)) {
    // A set-up folder that is not below the Talvora folder (an empty or
    // climbing BrevikSetupDir) would take the host agent with it.
    auto removed = IsBelow(folder, *talvora)
                       ? utils::removeAll(folder)
                       : Result<>(Fail(MakeError("the set-up folder is not inside {}", *talvora)));
    // The refusal of a folder outside Talvora arrives here as an error too, and is logged like a
    // failed removal.
    if (!removed) {
      log->Error(kPluginTxn, kInstallFailure, "Failed to remove installer file: {} err: {}", folder,
                 removed.error());
    }
  }
  for (const char* installer : kInstallers) {
    const std::string path = winpath::Join({*talvora, config->TempLocation, installer});
    if (!utils::exists(path)) continue;
    if (auto removed = utils::removeFile(path); !removed) {
      log->Error(kPluginTxn, kInstallFailure, "Failed to remove installer file: {} err: {}", path,
                 removed.error());
    }
  }
}

}  // namespace fendrel::brevikmanager
