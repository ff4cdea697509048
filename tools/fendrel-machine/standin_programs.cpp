#include "standin_programs.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "agent_package.hpp"
#include "base/winpath/winpath.hpp"
#include "common/ini/ini.hpp"
#include "machine_commands.hpp"
#include "platform/command_line.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/standin/registry_store.hpp"
#include "platform/standin/service_store.hpp"
#include "platform/system_proxy.hpp"

namespace fendrel::machine_tool {
namespace {

// The root of the agent's registry data. InstallAgent and RegisterAgent write below it and
// RemoveAgent deletes it, so a value placed under this key goes when the agent is removed.
constexpr const char* kLegacyKey = "HKLM\\SOFTWARE\\WOW6432Node\\VOVARU";
constexpr const char* kRegisteredDllsKey = "HKLM\\SOFTWARE\\StandIn\\RegisteredDlls";
constexpr const char* kDefaultFolder = "C:\\Program Files (x86)\\VOVARU";

int Report(const Error& error) {
  fmt::print("{}\n", error);
  return 1;
}

// Records the call on the machine; nullopt to go on, or the exit status when
// the program stops here (no machine, or told to fail).
std::optional<int> Begin(const standin::Machine& machine, const std::string& program,
                         const std::vector<std::string>& arguments) {
  std::vector<std::string> line{program};
  line.insert(line.end(), arguments.begin(), arguments.end());
  // The call is recorded before the marks are looked at, so a program told to fail or hang still
  // shows up among the calls.
  if (auto recorded = machine.RecordCall(platform::CommandLine(line)); !recorded) {
    return Report(recorded.error());
  }
  // The marks go by file name without the folder, and the first that applies wins: failing before
  // hanging, hanging before slow.
  if (machine.IsFailing(winpath::Base(program))) {
    fmt::print("{} failed on purpose (fendrel-machine fail)\n", winpath::Base(program));
    return 1;
  }
  if (machine.IsHanging(winpath::Base(program))) {
    // Long enough for any wait that is bounded; a wait that is not hangs with it.
    std::this_thread::sleep_for(std::chrono::minutes(10));
    // A hang that nobody cut short ends as a failure, with none of the program's work done.
    return 1;
  }
  // A slow program does its work late, as one that is still busy would.
  if (const int seconds = machine.SlowSeconds(winpath::Base(program)); seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  return std::nullopt;
}

// The processes other than this one and the ones that started it.
std::vector<platform::ProcessEntry> OtherProcesses(const std::vector<platform::ProcessEntry>& all) {
  // Maps each process to its parent, so that the line of ancestors can be followed without
  // searching the list each time.
  std::map<std::uint32_t, std::uint32_t> parents;
  for (const auto& process : all) parents[process.pid] = process.parent_pid;
  std::set<std::uint32_t> mine;
  // Climbs from this process to its parent, grandparent and so on. It stops at pid 0, at a parent
  // that is not in the list, or at a pid seen before. If 1 started 40 and 40 started this process,
  // 52, then 1, 40 and 52 are left out while 53, another child of 40, stays. Without this, a broad
  // pattern could end the very program that is waiting for the answer.
  for (auto pid = static_cast<std::uint32_t>(::getpid()); pid != 0 && mine.insert(pid).second;) {
    const auto parent = parents.find(pid);
    pid = parent == parents.end() ? 0 : parent->second;
  }
  std::vector<platform::ProcessEntry> others;
  for (const auto& process : all) {
    if (!mine.contains(process.pid)) others.push_back(process);
  }
  return others;
}

Result<> WriteRegistryValue(const standin::Machine& machine, const std::string& key,
                            const std::string& name, const std::string& text) {
  // Creating the key and setting the value happen in one change. The value's type is REG_SZ
  // whatever the text holds.
  return machine.Change([&](standin::Documents& documents) -> Result<> {
    auto created = standin::CreateKey(documents, key);
    if (!created) return Fail(created.error());
    return standin::SetValue(documents, *created, name, {"REG_SZ", text});
  });
}

// What the stand-in help desk registers with: the partner and site of the
// stand-in platform.
constexpr const char* kStandInMemberID = "50001";
constexpr const char* kStandInSiteID = "70001";

// The REGID the help desk hands out: the one `helpdesk-regid` set, else a
// fresh, non-zero one.
Result<std::string> NextRegID(const standin::Machine& machine) {
  std::string id;
  auto read = machine.Read([&](standin::Documents& documents) -> Result<> {
    auto settings = documents.Read("machine");
    if (!settings) return Fail(settings.error());
    const auto set = (*settings)->find(kHelpDeskRegIDSetting);
    // A setting that is not a string is passed over as if it were absent, and an empty string
    // leads to a random REGID as well.
    if (set != (*settings)->end() && set->is_string()) id = set->get<std::string>();
    return {};
  });
  if (!read) return Fail(read.error());
  if (id.empty()) {
    std::random_device device;
    // Both limits are non-zero and fit into 32 bits, so the text has nine or ten digits.
    std::uniform_int_distribution<std::uint32_t> ids(100000000u, 4000000000u);
    id = std::to_string(ids(device));
  }
  return id;
}

// The machine name the agent in `folder` goes by (PexoMobile.ini), if any.
std::string MachineNameOf(const std::string& folder) {
  auto settings = ini::File::Load(winpath::Join({folder, "PexoMobile.ini"}));
  // A settings file that cannot be loaded gives an empty name, the same as a file without the
  // entry; the callers get no error.
  if (!settings) return {};
  return settings->GetExpanded("MACHINE_INFO", "MachineName").value_or("");
}

// QELHelpDesk's registration of the agent in `folder`: the partner and site
// when they are not there yet, and the new REGID, also under the machine's
// ManagedMachines key when that exists.
Result<std::string> RegisterAgent(const standin::Machine& machine, const std::string& folder) {
  // The REGID is chosen before the change begins, and the same one is written to both places
  // below.
  auto id = NextRegID(machine);
  if (!id) return Fail(id.error());
  const std::string managed =
      std::string(kLegacyKey) + "\\ManagedMachines\\" + MachineNameOf(folder);
  auto written = machine.Change([&](standin::Documents& documents) -> Result<> {
    auto key = standin::CreateKey(documents, kLegacyKey);
    if (!key) return Fail(key.error());
    for (const auto& [name, value] :
         {std::pair<const char*, const char*>{"memberid", kStandInMemberID},
          {"siteid", kStandInSiteID}}) {
      auto existing = standin::GetValue(documents, *key, name);
      if (!existing) return Fail(existing.error());
      // A partner or site that is already there is kept. The REGID, in contrast, is written anew
      // at each registration.
      if (*existing) continue;
      if (auto set = standin::SetValue(documents, *key, name, {"REG_SZ", value}); !set) return set;
    }
    if (auto set = standin::SetValue(documents, *key, "REGID", {"REG_SZ", *id}); !set) return set;
    // Looks the key up and does not create it: a machine without this entry is registered all the
    // same, only without a second copy of the REGID. InstallAgent therefore makes the key before
    // it registers.
    auto managedKey = standin::FindKey(documents, managed);
    if (!managedKey) return Fail(managedKey.error());
    // The outer check was for a failed lookup; this one is for a key that does not exist, which
    // counts as success.
    if (!*managedKey) return {};
    return standin::SetValue(documents, **managedKey, "REGID", {"REG_SZ", *id});
  });
  if (!written) return Fail(written.error());
  return id;
}

// Installs (or re-installs) a service of the agent's; a new one is stopped.
Result<> InstallService(const standin::Machine& machine, const std::string& name,
                        const std::string& program, platform::ServiceState state) {
  return machine.Change([&](standin::Documents& documents) -> Result<> {
    auto existing = standin::FindService(documents, name);
    if (!existing) return Fail(existing.error());
    // A service that is already installed keeps its state and gets the new image path: one that
    // runs is still running after /installservice, although that call asks for stopped. The
    // program is passed through QuoteArgument because an image path is a command line, where a
    // folder with spaces needs quotes.
    return standin::PutService(documents, {.name = name,
                                           .image_path = platform::QuoteArgument(program),
                                           .state = *existing ? (*existing)->state : state});
  });
}

std::string ServiceNameOf(const std::string& program) {
  const std::string base = winpath::Base(program);
  // Cuts at the first dot: "C:\VOVARU\PEXOScheduler.exe" gives PEXOScheduler. A name without a dot
  // is kept whole, because substr accepts npos as a length.
  return base.substr(0, base.find('.'));
}

// The folder the uninstall data names (%VOVARUPath%), else the one above the
// data file's folder.
std::string UninstallFolder(const std::string& data_file) {
  pugi::xml_document document;
  // A path that cannot be mapped and a file that does not load as XML both lead to the fallback
  // below and not to an error.
  if (auto host = platform::HostPath(data_file); host && document.load_file(host->c_str())) {
    for (const auto& var :
         document.child("SUF70UninstallData").child("SessionVars").children("Var")) {
      if (std::string(var.child_value("Name")) == "%VOVARUPath%") return var.child_value("Value");
    }
  }
  // For C:\VOVARU\Uninstall\data.xml the first Dir gives C:\VOVARU\Uninstall and the second
  // C:\VOVARU.
  return winpath::Dir(winpath::Dir(data_file));
}

Result<> RemoveAgent(const standin::Machine& machine, const std::string& folder) {
  // Only a folder below a drive's root is the agent's to remove.
  const std::string cleaned = winpath::Clean(folder);
  // The folder is deleted with all it holds, so the checks come before any change. The volume has
  // to be two characters, such as "C:", which rules out network shares, and the path has to be
  // longer than the three characters of "C:\". An empty or relative folder is refused too.
  if (!winpath::IsAbs(cleaned) || winpath::VolumeName(cleaned).size() != 2 || cleaned.size() <= 3) {
    return Fail(MakeError("the uninstall data names no agent folder: \"{}\"", folder));
  }
  // The closing backslash keeps the match to whole folder names: with C:\VOVARU, a service in
  // C:\VOVARU2 is left alone.
  const std::string inside = standin::Lower(cleaned) + "\\";
  auto removed = machine.Change([&](standin::Documents& documents) -> Result<> {
    auto services = standin::ListServices(documents);
    if (!services) return Fail(services.error());
    for (const auto& service : *services) {
      std::string image = service.image_path;
      // Takes the program out of a quoted command line: "C:\My Agent\a.exe" /s becomes C:\My
      // Agent\a.exe. InstallService writes its image paths through QuoteArgument, so without this
      // step a leading quote would keep them from matching the folder.
      if (image.starts_with('"')) image = image.substr(1, image.find('"', 1) - 1);
      if (!standin::Lower(image).starts_with(inside)) continue;
      if (auto deleted = standin::DeleteService(documents, service.name); !deleted) {
        return Fail(deleted.error());
      }
    }
    // The services and the key are removed in the same change. The files follow only when that
    // change has succeeded.
    auto deleted = standin::DeleteKey(documents, kLegacyKey);
    if (!deleted) return Fail(deleted.error());
    return {};
  });
  if (!removed) return removed;
  auto host = platform::HostPath(folder);
  if (!host) return Fail(host.error());
  std::error_code error;
  // A folder that is already gone is no error for remove_all, so removing the agent then still
  // succeeds.
  std::filesystem::remove_all(*host, error);
  if (error) return Fail(MakeError("remove {}: {}", host->string(), error.message()));
  return {};
}

// A full installer: the agent's files in the default folder, its registry
// values, its services installed and running, and its registration.
Result<> InstallAgent(const standin::Machine& machine, const std::string& edition, int version) {
  auto folder = platform::HostPath(kDefaultFolder);
  if (!folder) return Fail(folder.error());
  // The files come first because later steps need them: MachineNameOf reads the machine's name
  // from PexoMobile.ini in this folder.
  for (const auto& file : AgentFiles(edition, version, kDefaultFolder)) {
    auto path = platform::HostPath(winpath::Join({kDefaultFolder, file.path}));
    if (!path) return Fail(path.error());
    if (auto written = WriteAgentFile(*path, file); !written) return written;
  }
  // InstallationPath is stored with a closing backslash, unlike kDefaultFolder itself.
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"InstallationPath", std::string(kDefaultFolder) + "\\"},
        {"type", edition}}) {
    if (auto written = WriteRegistryValue(machine, kLegacyKey, name, value); !written)
      return written;
  }
  // Every edition but WIRA gets the desktop controller. AgentProgram checks the edition before it
  // calls this function.
  const std::string controller = edition == "WIRA" ? "PEXOWIRACTL" : "PEXOYUPACTL";
  for (const auto& [name, file] :
       {std::pair<std::string, std::string>{controller, controller + ".exe"},
        {"PEXOScheduler", "PEXOScheduler.exe"},
        {"PEXOPasswordVault", "PEXOPasswordVault.exe"},
        {"PEXOappr", "bin\\PEXOappr.exe"}}) {
    const std::string program = winpath::Join({kDefaultFolder, file});
    // The running state is for services that are new here. One that was installed before keeps the
    // state it had, as InstallService decides.
    if (auto installed = InstallService(machine, name, program, platform::ServiceState::kRunning);
        !installed) {
      return installed;
    }
  }
  // The platform knows the machine under its name, as the agent's settings give it.
  const std::string managed =
      std::string(kLegacyKey) + "\\ManagedMachines\\" + MachineNameOf(kDefaultFolder);
  // This has to come before RegisterAgent, which writes the REGID under the machine's own key only
  // when that key exists.
  auto listed = machine.Change([&](standin::Documents& documents) -> Result<> {
    auto key = standin::CreateKey(documents, managed);
    if (!key) return Fail(key.error());
    return standin::SetValue(documents, *key, "GUID", {"REG_SZ", ""});
  });
  if (!listed) return listed;
  auto registered = RegisterAgent(machine, kDefaultFolder);
  if (!registered) return Fail(registered.error());
  return {};
}

// Flags are compared without regard to letter case, so /IM and /im are the same.
bool EqualsFlag(const std::string& argument, std::string_view flag) {
  return standin::EqualFold(argument, flag);
}

}  // namespace

namespace {

// Windows' taskkill /F returns once the process is terminated: a process list
// taken afterwards no longer shows it. SIGKILL only asks, so wait (at most 5
// seconds) until the process is gone or a zombie.
void AwaitEnd(std::uint32_t pid) {
  const auto stat = fmt::format("/proc/{}/stat", pid);
  // A thousand rounds of 5 milliseconds make the 5 seconds. When they run out the function simply
  // returns, and the caller cannot tell that from a process that ended.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream file(stat);
    std::string line;
    if (!std::getline(file, line)) return;  // gone
    // The line reads like "52 (name) S 40 ...", and the name may itself hold spaces and brackets.
    // Only the last closing bracket is sure to end it, and the state letter stands two characters
    // further on.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return;
    const char state = line[close + 2];
    // A zombie has ended and only waits for its parent to collect its status, which may take as
    // long as the parent likes.
    if (state == 'Z' || state == 'X') return;
    ::usleep(5000);
  }
}

}  // namespace

int TaskKill(const std::vector<std::string>& arguments) {
  auto machine = CurrentMachine();
  if (!machine) return Report(machine.error());
  if (auto stop = Begin(*machine, "taskkill", arguments)) return *stop;
  std::vector<std::string> images;
  bool tree = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Takes the next argument as the name and skips it. An /im at the very end has no name,
    // matches no branch and is reported as an invalid argument.
    if (EqualsFlag(arguments[i], "/im") && i + 1 < arguments.size()) {
      images.push_back(arguments[++i]);
    } else if (EqualsFlag(arguments[i], "/t")) {
      // The /f accepted in the next branch changes nothing, since SIGKILL is used in any case. Any
      // other argument ends the program before a process is touched.
      tree = true;
    } else if (!EqualsFlag(arguments[i], "/f")) {
      fmt::print("ERROR: Invalid argument/option - '{}'.\n", arguments[i]);
      return 1;
    }
  }
  // One list serves all the names and the search for children, so a process started after this
  // point is not found.
  auto all = platform::ListProcesses();
  if (!all) return Report(all.error());
  const auto processes = OtherProcesses(*all);
  int status = 0;
  for (const auto& image : images) {
    std::vector<platform::ProcessEntry> victims;
    for (const auto& process : processes) {
      // The name may hold wildcards and letter case does not count, so one /im can match several
      // programs.
      if (text::WildcardMatchFold(image, process.executable)) victims.push_back(process);
    }
    if (victims.empty()) {
      fmt::print("ERROR: The process \"{}\" not found.\n", image);
      // The remaining names are still handled. A later problem overwrites the status, so the last
      // one decides between 128 and 1.
      status = 128;
    }
    // With /T the children go too, and theirs; each process once.
    for (std::size_t i = 0; tree && i < victims.size(); ++i) {
      // New victims are appended to the list being walked, so their own children are looked for in
      // a later round: if 60 matches, its child 61 is added, then 62, a child of 61. The loop goes
      // by index because appending can move the elements and would break iterators.
      for (const auto& process : processes) {
        if (process.parent_pid == victims[i].pid &&
            std::ranges::none_of(victims, [&](const auto& v) { return v.pid == process.pid; })) {
          victims.push_back(process);
        }
      }
    }
    for (const auto& victim : victims) {
      // A process that ended meanwhile (ESRCH) is as good as ended here.
      if (::kill(static_cast<pid_t>(victim.pid), SIGKILL) == 0 || errno == ESRCH) {
        // The success line is printed only after this wait, so a caller that lists the processes
        // next does not normally see the victim any more.
        AwaitEnd(victim.pid);
        fmt::print("SUCCESS: The process \"{}\" with PID {} has been terminated.\n",
                   victim.executable, victim.pid);
      } else {
        fmt::print("ERROR: The process \"{}\" with PID {} could not be terminated.\n",
                   victim.executable, victim.pid);
        status = 1;
      }
    }
  }
  return status;
}

int RegSvr32(const std::vector<std::string>& arguments) {
  auto machine = CurrentMachine();
  if (!machine) return Report(machine.error());
  // The call is recorded and its marks are looked up as regsvr32.exe, with the extension, while
  // taskkill and powershell go without one.
  if (auto stop = Begin(*machine, "regsvr32.exe", arguments)) return *stop;
  bool unregister = false;
  std::optional<std::string> library;
  for (const auto& argument : arguments) {
    if (argument.starts_with('/') || argument.starts_with('-')) {
      // Of the switches only /u, or -u, has an effect; others such as /s are passed over. The
      // first argument that is not a switch is the library, and later ones are ignored.
      unregister = unregister || EqualsFlag(argument.substr(1), "u");
    } else if (!library) {
      library = argument;
    }
  }
  if (!library) {
    fmt::print("regsvr32: no library named\n");
    return 1;
  }
  auto host = platform::HostPath(*library);
  std::error_code error;
  // An unmappable path, a missing file and a folder all give status 3, and nothing is recorded in
  // the registry.
  if (!host || !std::filesystem::is_regular_file(*host, error)) {
    fmt::print("The module \"{}\" failed to load.\n", *library);
    return 3;
  }
  auto recorded = machine->Change([&](standin::Documents& documents) -> Result<> {
    auto key = standin::CreateKey(documents, kRegisteredDllsKey);
    if (!key) return Fail(key.error());
    if (unregister) {
      auto deleted = standin::DeleteValue(documents, *key, *library);
      if (!deleted) return Fail(deleted.error());
      return {};
    }
    // The value's name is the path as it stood on the command line, not the host path, and /u
    // removes the value by that same name.
    return standin::SetValue(documents, *key, *library, {"REG_SZ", "registered"});
  });
  if (!recorded) return Report(recorded.error());
  return 0;
}

int PowerShell(const std::vector<std::string>& arguments) {
  auto machine = CurrentMachine();
  if (!machine) return Report(machine.error());
  if (auto stop = Begin(*machine, "powershell", arguments)) return *stop;
  // The groups are the URL, the destination and, when given, the timeout in seconds. The pattern
  // covers the whole command, so anything added before or after it is refused.
  static const std::regex kTransfer(
      "^\\s*Start-BitsTransfer\\s+-Source\\s+\"([^\"]*)\"\\s+-Destination\\s+\"([^\"]*)\""
      "(?:\\s+-RetryTimeout\\s+([0-9]+))?\\s*$",
      std::regex::icase);
  std::smatch match;
  // Only the last argument is looked at as the command. Those before it, such as -nologo, have no
  // effect beyond the recorded call line.
  if (arguments.empty() || !std::regex_match(arguments.back(), match, kTransfer)) {
    fmt::print(
        "The stand-in powershell runs only Start-BitsTransfer -Source \"URL\" -Destination "
        "\"PATH\" [-RetryTimeout SECONDS]\n");
    return 1;
  }
  const std::string url = match[1];
  auto destination = platform::HostPath(match[2].str());
  if (!destination) return Report(destination.error());
  // As BITS does, the transfer goes to a file of its own beside the
  // destination, put in place only once complete.
  const std::filesystem::path partial =
      destination->parent_path() / ("BIT" + std::to_string(::getpid()) + ".tmp");
  // The transfer goes the way the user's Internet settings say.
  std::vector<std::string> curl{"curl",       "--silent", "--show-error",  "--fail",
                                "--location", "--output", partial.string()};
  auto proxy = platform::SystemProxyForURL(url);
  if (proxy && *proxy) {
    curl.insert(curl.end(), {"--proxy", **proxy});
  } else {
    // Used when there is no proxy and also when finding one failed. The star makes curl ignore the
    // proxy variables of the environment, which would otherwise have a say.
    curl.insert(curl.end(), {"--noproxy", "*"});
  }
  // BITS gives up a job that makes no progress that long; here a transfer
  // during which not a byte comes for that long ends.
  if (match[3].matched) {
    // curl ends a transfer that stays below 1 byte per second for that long: with -RetryTimeout
    // 60, after a minute without data.
    curl.insert(curl.end(), {"--speed-limit", "1", "--speed-time", match[3].str()});
  }
  curl.insert(curl.end(), {"--url", url});
  auto ran = platform::RunProgram(curl, false);
  std::error_code ec;
  // The --fail option gives curl a non-zero status for an HTTP error such as 404, so an error page
  // is not taken for the file.
  if (ran && ran->exit_code == 0) {
    // Both names lie in one folder, so the rename replaces an older file in one step and a reader
    // never sees half a download.
    std::filesystem::rename(partial, *destination, ec);
    if (!ec) return 0;
  }
  // Reached after a failed transfer and after a failed rename. It clears away what was fetched and
  // leaves the destination as it was.
  std::filesystem::remove(partial, ec);
  if (!ran) return Report(ran.error());
  return 1;
}

int AgentProgram(const std::string& role, const std::string& program,
                 const std::vector<std::string>& arguments) {
  auto machine = CurrentMachine();
  if (!machine) return Report(machine.error());
  // The program arrives as a host path. It is turned into its Windows path so that the recorded
  // call, the service's image path and the agent's folder are all in Windows form.
  const std::string windows = WindowsPathOf(*machine, program);
  if (auto stop = Begin(*machine, windows, arguments)) return *stop;
  const auto has = [&](std::string_view flag) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& a) { return EqualsFlag(a, flag); });
  };

  if (role == "service") {
    // Any other way of calling a service program does nothing and succeeds.
    if (arguments.empty() || !EqualsFlag(arguments[0], "/installservice")) return 0;
    // Without a name on the command line the program's own file name is used, so PEXOappr.exe
    // installs the service PEXOappr.
    const std::string name = arguments.size() > 1 ? arguments[1] : ServiceNameOf(windows);
    auto installed = InstallService(*machine, name, windows, platform::ServiceState::kStopped);
    if (!installed) return Report(installed.error());
    fmt::print("Service {} installed\n", name);
    return 0;
  }
  if (role == "helpdesk") {
    if (!has("/registeragent")) return 0;
    // The help desk registers the agent in the folder it lies in itself.
    auto id = RegisterAgent(*machine, winpath::Dir(windows));
    if (!id) return Report(id.error());
    fmt::print("Agent registered with REGID {}\n", *id);
    return 0;
  }
  if (role == "uninstall") {
    const auto data = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) {
      return standin::Lower(a).starts_with("/u:");
    });
    if (data == arguments.end()) {
      fmt::print("uninstall: no uninstall data file given (/u:PATH)\n");
      return 1;
    }
    // Drops the three characters of "/u:", so /u:C:\VOVARU\Uninstall\data.xml leaves the path
    // alone.
    const std::string folder = UninstallFolder(data->substr(3));
    if (auto removed = RemoveAgent(*machine, folder); !removed) return Report(removed.error());
    fmt::print("Brevik agent removed from {}\n", folder);
    return 0;
  }
  if (role == "kill") {
    auto all = platform::ListProcesses();
    if (!all) return Report(all.error());
    for (const auto& process : OtherProcesses(*all)) {
      const std::string name = standin::Lower(process.executable);
      // Goes by the start of the name in lower case and spares pexokill.exe, so that a second copy
      // is not ended either. This process and those that started it are already left out by
      // OtherProcesses.
      if (name.starts_with("pexo") && name != "pexokill.exe") {
        // A process that cannot be ended is passed over; the program reports success all the same.
        if (::kill(static_cast<pid_t>(process.pid), SIGKILL) == 0) AwaitEnd(process.pid);
      }
    }
    return 0;
  }
  if (role.starts_with("setup:")) {
    const auto colon = role.find(':', 6);
    // The role "setup:YUPA:7" has its second colon at position 10, which gives a length of 4, so
    // the edition is YUPA and the version 7. Without a second colon, as in "setup:YUPA", the
    // length is larger than what is left and substr takes the rest; the version is then 0.
    const std::string edition = role.substr(6, colon - 6);
    const int version = colon == std::string::npos ? 0 : std::atoi(role.c_str() + colon + 1);
    if (!IsEdition(edition)) return Report(MakeError("unknown edition in role {}", role));
    if (auto installed = InstallAgent(*machine, edition, version); !installed) {
      return Report(installed.error());
    }
    fmt::print("Brevik agent {} {} installed in {}\n", edition, version, kDefaultFolder);
    return 0;
  }
  // The set-up helpers and plain programs do nothing the plug-in looks at.
  if (role == "webroot" || role == "redist" || role == "program") return 0;
  // A misspelled role ends with status 1, so it cannot pass for a program that had nothing to do.
  return Report(MakeError("unknown role {} of a stand-in agent program", role));
}

}  // namespace fendrel::machine_tool
