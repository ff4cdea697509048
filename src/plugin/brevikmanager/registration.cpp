// Making Windows know a freshly unpacked legacy agent: its redistributables,
// DLLs, registry values, services, programs and registration, then the check
// that its controller and scheduler run.

#include <chrono>

#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/sleep.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/readiness.hpp"
#include "plugin/brevikmanager/service_probe.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

using std::chrono::seconds;

// Slept before every entry of the redistributable, DLL, service and program lists, the first
// included: a list of four entries costs at least 8 seconds.
constexpr auto kEntryPause = seconds(2);
constexpr auto kProgramPause = seconds(15);
constexpr auto kWebrootPause = seconds(30);
constexpr auto kBeforeServiceChecks = seconds(5);
// How long a program started without waiting must keep running to count as
// started, when waits end at readiness.
constexpr auto kSettlePause = seconds(1);

// "FOLDER\ENTRY" in the legacy folder as it stands now.
std::string InLegacyFolder(std::string_view entry) {
  // The entry must come without a leading backslash, since one is added here. The folder is asked
  // for on each call, so no path is kept from before a folder change.
  return utils::VOVARUDirLocation() + "\\" + std::string(entry);
}

// False as well when the path has no host form or its status cannot be read, so a caller needs
// only one test before it runs the file.
bool IsFile(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_regular_file(platform::Status(*host, ignored));
}

// A program run to its end; a non-zero exit status is an error.
Result<> RunToEnd(const std::vector<std::string>& command) {
  // The output is not captured. The configured time limit for child programs applies, unlike for
  // the programs started further down, which are waited for with PauseUntil.
  auto ran = RunBounded(command, false);
  if (!ran) return Fail(ran.error());
  if (ran->exit_code != 0) return Fail(platform::ExitStatusError(ran->exit_code));
  return {};
}

// Today's local date as the uninstall entry shows it: 06/20/2018.
std::string LocalDate() {
  using namespace std::chrono;
  // The offset is added before rounding down to days, so the date turns at local midnight and not
  // at UTC midnight. 23:30 UTC on 19 June with an offset of two hours becomes 01:30 on 20 June,
  // and gives 06/20/2018.
  const auto now = floor<seconds>(platform::WallClockNow());
  const year_month_day date{floor<days>(now + platform::LocalUtcOffset(now))};
  return fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), static_cast<int>(date.year()));
}

// The service an executable installs: its file name up to the first dot.
std::string ServiceNameOf(std::string_view entry) {
  // "Sub\Foo.Bar.exe" gives "Foo". Without a dot, find returns npos and substr keeps the whole
  // name. The result must equal the name the executable registers, because installService waits
  // for a service of that name.
  const std::string base = winpath::Base(entry);
  return base.substr(0, base.find('.'));
}

// Starts the service executable with its install argument, and gives it time
// to install itself: until it has ended and the service exists. Waited for, it
// ends with the plug-in: killed, the plug-in leaves none to install a service
// later from a folder the next request may have removed.
Result<> installService(logger::Log& log, std::string_view txn, const std::string& name,
                        const std::string& path) {
  // Only these two are told their name; the others know it.
  std::vector<std::string> command{path, "/installservice"};
  if (name == "PEXOappr" || name == "PEXOapsc") command.push_back(name);
  auto program = platform::StartAttachedProgram(command);
  // Only a program that cannot be started is an error. Its exit status and the outcome of the wait
  // are not passed on; whether the agent really works is decided by the probes at the end of
  // registerandInvokeExes.
  if (!program) return Fail(program.error());
  PauseUntil(log, txn, fmt::format("after {} /installservice", winpath::Base(path)), kProgramPause,
             [&] { return !program->Running() && ServiceExists(name); });
  return {};
}

}  // namespace

// The values of the agent's registry key, in the order they are written. An edition that is
// neither server nor desktop gives an empty list, and setRegistryKeys then adds no value. The
// desktop edition gets nine values, the server edition twelve.
std::vector<std::pair<std::string, std::string>> getRegistryKeys(std::string_view edition,
                                                                 std::string_view folder) {
  const bool server = edition == model::kServerEdition;
  if (!server && edition != model::kDesktopEdition) return {};
  std::vector<std::pair<std::string, std::string>> values = {
      {"DisplayName", server ? "PEXOONDEMAND" : "PexoOnDemand"},
      {"DisplayVersion", "5.5.3"},
      {"CurrentBuild", "20180620"},
      {"Publisher", "Brevikon"},
      {"zxmpp", "1.0.1.6"},
      {"minversion", "0"},
      {"SCCVersion", "20180620"},
  };
  if (server) {
    values.insert(values.end(),
                  {{"ConMon", "TRUE"}, {"ConMonVersion", "5.0.0.0"}, {"ConMonBuild", "2.3"}});
  }
  values.emplace_back("InstallDate", LocalDate());
  // The stored path ends in a backslash, so the folder must be passed without one: "C:\Agent" is
  // stored as "C:\Agent\".
  values.emplace_back("InstallationPath", std::string(folder) + "\\");
  return values;
}

// The order matters: regsvr32 has to load a DLL to register it, so the runtime libraries go in
// first, and services are registered before the programs run. Failures in the redistributables,
// the DLLs and webroot are only logged. A failure in the registry, the services, the programs or
// the help desk ends the work at once, before the installed flag is touched.
Result<> brevikManager::registerandInvokeExes(std::string_view txn, std::string_view edition) {
  executeVCRedistributables(txn, config->VCRedistributables);
  RegisterDLLS(txn, config->LegacyDLLS);
  if (auto set = setRegistryKeys(txn, edition); !set) {
    return Fail(WrapError(set.error(), "Failed to set Registry {}", set.error()));
  }
  if (auto registered = registerAllLegacyServices(txn); !registered) {
    return Fail(
        WrapError(registered.error(), "Failed to Register 1.0 services : {}", registered.error()));
  }
  if (auto ran = runAllExecutables(txn); !ran) {
    return Fail(WrapError(ran.error(), "Failed to run 1.0 executables : {}", ran.error()));
  }
  if (auto invoked = invokeQELHelpDesk(txn); !invoked) {
    return Fail(WrapError(invoked.error(), "Failed to invoke qel helpdesk : {}", invoked.error()));
  }
  if (auto invoked = invokeWebrootExe(txn); !invoked) {
    log->Error(txn, "ErrWebrootInvokation ", "Failed to invoke webroot {}", invoked.error());
  }
  // An absent service has to count as ready here: the two controllers belong to different
  // editions, so where only one of them is installed a test for both running could never be met.
  PauseUntil(*log, txn, "before the service checks", kBeforeServiceChecks, [] {
    return ServiceRunningOrAbsent(kScheduler) && ServiceRunningOrAbsent(kControllerDesktop) &&
           ServiceRunningOrAbsent(kControllerServer);
  });
  const bool controller = !ProbeRunningController(*log, txn).empty();
  // Asked even when no controller was found, so the log tells the state of both before they are
  // combined.
  const bool scheduler = ProbeService(*log, txn, kScheduler, "Scheduler", "Scheduler Service");
  const bool installed = controller && scheduler;
  // Written for both outcomes, so a failed run also replaces a flag left from an earlier good one.
  // If the flag cannot be saved, that is logged and the result still follows the probes.
  if (auto recorded = config::UpdateIsInstalled(statusConfig, statusPath, installed); !recorded) {
    log->Error(txn, "FailedUpdateIsInstalled", "Failed to update IsInstalled flag {}",
               recorded.error());
  }
  if (!installed) return Fail(MakeError("Failed to install/update legacy agent"));
  return {};
}

// Gives the agent's key open for reading and writing. Opening and creating must use the same
// 32-bit view: where 64-bit Windows redirects a key, the other view is a different key, and values
// written there would not be seen by 32-bit programs. Whatever the reason the opening fails,
// creation is tried next, and only its failure is returned.
Result<platform::RegistryKey> OpenOrCreateLegacyKey(logger::Log& log, std::string_view txn) {
  using platform::RegistryKey;
  constexpr auto kRoot = platform::RegistryRoot::kLocalMachine;
  constexpr auto kAccess = platform::RegistryAccess::kReadWrite;
  constexpr auto kView = platform::RegistryView::k32;
  auto key = RegistryKey::Open(kRoot, utils::kVOVARUKey, kAccess, kView);
  if (key) return key;
  log.Info(txn, "Error in opening registry key, creating new key {}", key.error());
  key = RegistryKey::Create(kRoot, utils::kVOVARUKey, kAccess, kView);
  if (!key) {
    return Fail(WrapError(key.error(), "Failed to create VOVARU key in registry {}", key.error()));
  }
  return key;
}

// Fills gaps and never overwrites a string. On a repeated registration an InstallDate of
// 01/02/2018 therefore stays, and so does an older DisplayVersion; to change such a value, it has
// to be removed from the key first.
Result<> brevikManager::setRegistryKeys(std::string_view txn, std::string_view edition) {
  const auto values = getRegistryKeys(edition, utils::VOVARUDirLocation());
  auto key = OpenOrCreateLegacyKey(*log, txn);
  if (!key) return Fail(key.error());
  for (const auto& [name, value] : values) {
    if (key->GetString(name)) continue;  // a string already there stays
    log->Debug(txn, "Key not found, Adding key: {}", name);
    (void)key->SetString(name, value);
  }
  return {};
}

// Runs each redistributable silently and then deletes it, also when the run failed. A missing file
// is logged and skipped. Nothing is returned, so the caller goes on to the DLLs in any case.
void brevikManager::executeVCRedistributables(std::string_view txn,
                                              const std::vector<std::string>& list) {
  log->Debug(txn, "Executing VC Redistributables");
  // With a count of 3 and a delay of 5, a file that stays locked costs three tries and 15 seconds,
  // as the sleep follows the last failure too. With a count of zero or less the loop is not
  // entered: the file stays, and no deletion message is logged.
  const int attempts = config->DeleteFileRetryCount;
  const int delay = config->DeleteFileRetryDelayInSeconds;
  for (const std::string& entry : list) {
    platform::Sleep(kEntryPause);
    const std::string path = InLegacyFolder(entry);
    if (!IsFile(path)) {
      log->Error(txn, "ErrRedistributableNotFound", "VC Redistributable file not found at path: {}",
                 path);
      continue;
    }
    if (auto ran = RunToEnd({path, "/install", "/quiet", "/norestart"}); !ran) {
      log->Error(txn, "ErrFailedToExecuteRedistributables",
                 "Error Executing VC Distributable {} error {}", entry, ran.error());
    } else {
      log->Debug(txn, "VC Distributable executed at {} successfully", path);
    }
    // Holds the error of the latest failed try. It is cleared on success, so the closing message
    // appears only when the last try failed as well.
    std::optional<Error> last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      auto removed = utils::removeFile(path);
      if (removed) {
        log->Debug(txn, "VC Redistributable file deleted successfully: {}", path);
        last.reset();
        break;
      }
      last = removed.error();
      log->Error(txn, "ErrFailedToDeleteRedistributable",
                 "Failed to delete VC Redistributable file {} after execution (attempt {}/{}), "
                 "error: {}",
                 path, attempt, attempts, *last);
      log->Debug(txn, "Retrying deletion in {} seconds...", delay);
      platform::Sleep(seconds(delay));
    }
    if (last) {
      log->Error(txn, "ErrFailedToDeleteRedistributable",
                 "Failed to delete VC Redistributable file {} after {} attempts, final error: {}",
                 path, attempts, *last);
    }
  }
}

void brevikManager::RegisterDLLS(std::string_view txn, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    platform::Sleep(kEntryPause);
    const std::string path = InLegacyFolder(entry);
    // The /s switch keeps regsvr32 from showing a message box, which would hold up the run until
    // somebody closed it. A DLL that fails is logged and the next one is tried.
    if (auto ran = RunToEnd({"regsvr32.exe", "/s", path}); !ran) {
      log->Error(txn, "ErrorRegisteringDLL", "Registering dll {} error {}", entry, ran.error());
    } else {
      log->Debug(txn, "Registering dll at {} successful", path);
    }
  }
}

// Joins the common entries with those of the installed edition, the common ones first: common {A,
// B} and desktop {C} give A, B, C on a desktop and A, B on a server without entries of its own.
// Services, start lists and programs all go through here.
std::vector<std::string> brevikManager::WithEditionList(std::string_view txn,
                                                        const std::vector<std::string>& common,
                                                        const std::vector<std::string>& desktop,
                                                        const std::vector<std::string>& server) {
  // The recorded edition wins, and detection runs only when none is recorded. If detection fails
  // too, the edition stays empty, neither extra list matches, and the caller works with the common
  // entries alone.
  std::string edition = statusConfig->SetupType;
  if (edition.empty()) {
    auto decided = getSetupType(txn);
    if (!decided) {
      log->Error(txn, "ErrSetupType", "Failed to detect the 1.0 edition {}", decided.error());
    }
    edition = decided.value_or("");
  }
  std::vector<std::string> list = common;
  const auto* extra = edition == model::kDesktopEdition  ? &desktop
                      : edition == model::kServerEdition ? &server
                                                         : nullptr;
  if (extra != nullptr) list.insert(list.end(), extra->begin(), extra->end());
  return list;
}

// Registering and starting use separate configured lists. Registration comes first, because
// Windows can only start a service that exists. The result of the start is dropped on purpose of
// the flow: the probes in registerandInvokeExes judge the services later.
Result<> brevikManager::registerAllLegacyServices(std::string_view txn) {
  const auto toRegister = WithEditionList(txn, config->LegacyServicesToRegister,
                                          config->LegacyDesktopServicesToRegister,
                                          config->LegacyServerServicesToRegister);
  if (auto registered = registerLegacyServices(txn, toRegister); !registered) {
    return Fail(WrapError(registered.error(), "Error while registering legcay services {}",
                          registered.error()));
  }
  const auto toStart = WithEditionList(txn, config->LegacyServices, config->LegacyDesktopServices,
                                       config->LegacyServerServices);
  (void)startServices(*log, txn, toStart);
  return {};
}

Result<> brevikManager::registerLegacyServices(std::string_view txn,
                                               const std::vector<std::string>& list) {
  log->Debug(txn, "Registering Legacy services started ... No of Services To Register: {} ",
             list.size());
  // The first service whose installer cannot be started ends the loop. Those before it stay
  // registered, and nothing is undone here.
  for (const std::string& entry : list) {
    platform::Sleep(kEntryPause);
    const std::string path = InLegacyFolder(entry);
    const std::string name = ServiceNameOf(entry);
    if (auto installed = installService(*log, txn, name, path); !installed) {
      log->Error(txn, "ErrFailedToRegisterService",
                 "Failed to register service {} for path {} error: {}", entry, path,
                 installed.error());
      return installed;
    }
    log->Debug(txn, "Service installed {}", name);
  }
  return {};
}

Result<> brevikManager::runAllExecutables(std::string_view txn) {
  const auto list =
      WithEditionList(txn, config->LegacyExecuatbles, config->LegacyDesktopExecuatbles,
                      config->LegacyServerExecuatbles);
  if (auto ran = runExecutables(txn, list); !ran) {
    return Fail(WrapError(ran.error(), "Error while executing legacy commands {}", ran.error()));
  }
  return {};
}

// Starts the programs one after another and stops at the first that cannot be started. How a
// program ends is not looked at.
Result<> brevikManager::runExecutables(std::string_view txn, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    platform::Sleep(kEntryPause);
    const std::string path = InLegacyFolder(entry);
    log->Debug(txn, "Executing exe at path:  {}", path);
    // Taken before the start, so the time to launch counts towards the settling second. The steady
    // clock keeps a change of the system time from stretching or cutting it.
    const auto start = std::chrono::steady_clock::now();
    // Left running: the agent's own programs (the tray) outlive the plug-in.
    auto program = platform::StartProgram({path});
    if (!program) return Fail(program.error());
    // Ended, or still running after a moment to settle: a program that keeps
    // running (the tray) has then started.
    PauseUntil(*log, txn, fmt::format("after {}", winpath::Base(path)), kProgramPause, [&] {
      return !program->Running() || std::chrono::steady_clock::now() - start >= kSettlePause;
    });
  }
  return {};
}

// Registers the agent through its help desk program. Both conditions of the wait are needed: the
// program may end without having left a REGID, and a REGID from earlier may be present while it
// still runs. A missing REGID after the wait is not reported as an error.
Result<> brevikManager::invokeQELHelpDesk(std::string_view txn) {
  const std::string path = InLegacyFolder("QELHelpDesk.exe");
  log->Debug(txn, "Invoked qelhelpdesk from path : {} ", path);
  // Waited for, it ends with the plug-in: never a REGID written after the
  // request that ran it has ended.
  auto program = platform::StartAttachedProgram({path, "/registeragent"});
  if (!program) return Fail(program.error());
  PauseUntil(*log, txn, "after QELHelpDesk.exe /registeragent", kProgramPause,
             [&] { return !program->Running() && RegIdPresent(); });
  return {};
}

// The only error is a program that cannot be started, which the caller logs without giving up. A
// set-up still running when the wait is over counts as success and goes on by itself.
Result<> brevikManager::invokeWebrootExe(std::string_view txn) {
  const std::string path = InLegacyFolder("InstWebroot.exe");
  log->Debug(txn, "Invoked webroot from path : {}", path);
  // Left running: another product's set-up, whose work may outlast the
  // request and touches nothing of the agent's.
  auto program = platform::StartProgram({path, "AGENTSETUP"});
  if (!program) return Fail(program.error());
  PauseUntil(*log, txn, "after InstWebroot.exe AGENTSETUP", kWebrootPause,
             [&] { return !program->Running(); });
  return {};
}

}  // namespace fendrel::brevikmanager
