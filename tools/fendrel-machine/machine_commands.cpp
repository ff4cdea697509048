#include "machine_commands.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "agent_package.hpp"
#include "package_signing.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/standin/registry_store.hpp"
#include "platform/standin/service_store.hpp"
#include "platform/system_error.hpp"
#include "standin_programs.hpp"

namespace fendrel::machine_tool {
namespace {

// The quotes belong to the stored text: the path has spaces, and they mark where the program ends
// and its argument begins.
constexpr const char* kTalvoraImagePath =
    "\"C:\\Program Files (x86)\\Talvora\\agent\\TalvoraAgent.exe\" -service";

// Splits "HKLM\SOFTWARE\X" into the stored key of the chosen view.
Result<std::string> StoredKey(const RegistryTarget& target) {
  // Only the first separator counts, and either kind will do: "HKLM/SOFTWARE\X" gives the hive
  // "HKLM" and the path "SOFTWARE\X". Without a separator the whole text is the hive and the path
  // is empty.
  const auto slash = target.key.find_first_of("\\/");
  const std::string hive = target.key.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : target.key.substr(slash + 1);
  return standin::StoredKeyPath(hive, path, target.view32);
}

void PrintValue(const std::string& name, const standin::RegistryValue& value) {
  fmt::print("{}\t{}\t{}\n", name.empty() ? "(Default)" : name, value.type,
             standin::DataText(value));
}

Result<nlohmann::ordered_json> ParseData(const std::string& type, const std::string& data) {
  // Text is taken as it is, so an empty string is valid data here, unlike for the number types.
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") return nlohmann::ordered_json(data);
  if (type == "REG_DWORD" || type == "REG_QWORD") {
    std::uint64_t number = 0;
    // from_chars takes no sign, space or 0x prefix for an unsigned number, and comparing `end`
    // refuses leftovers such as "12x". 4294967296 is one too many for a REG_DWORD but passes as a
    // REG_QWORD; a number past 64 bits sets `problem`.
    const auto [end, problem] = std::from_chars(data.data(), data.data() + data.size(), number);
    const bool fits = type == "REG_QWORD" || number <= std::numeric_limits<std::uint32_t>::max();
    if (problem != std::errc() || end != data.data() + data.size() || !fits) {
      return Fail(MakeError("\"{}\" is not a {} (a decimal number)", data, type));
    }
    return nlohmann::ordered_json(number);
  }
  return Fail(
      MakeError("unknown value type \"{}\": REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_QWORD", type));
}

// Runs `work` on the current machine's documents, for a read or a change.
Result<> OnMachine(bool change, const std::function<Result<>(standin::Documents&)>& work) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  // Both ways take the same kind of function, so the compiler does not notice a change made under
  // `change` false: the caller has to pass the flag that fits its work.
  return change ? machine->Change(work) : machine->Read(work);
}

Error NoService(const std::string& name) {
  return MakeError("no service named {} on the stand-in machine", name);
}

// A missing service said in the tool's words; any other failure as it is.
Result<> Named(const std::string& name, Result<> done) {
  // Only this one error code is reworded. Callers can therefore wrap any UpdateService result
  // without hiding a different failure behind "no service named".
  if (!done && platform::IsSystemError(done.error(), platform::kErrorServiceDoesNotExist)) {
    return Fail(NoService(name));
  }
  return done;
}

}  // namespace

Result<standin::Machine> CurrentMachine() {
  return standin::Machine::FromEnvironment();
}

// Works on the text of the paths alone, so the file need not exist. With the root /m,
// /m/drive_c/Windows/Temp becomes C:\Windows\Temp. A path that is not under one of the root's
// drive folders comes back as it was given.
std::string WindowsPathOf(const standin::Machine& machine, const std::filesystem::path& host) {
  const auto absolute = std::filesystem::absolute(host).lexically_normal();
  const auto relative = absolute.lexically_relative(machine.root());
  auto element = relative.begin();
  if (relative.empty() || element == relative.end()) return host.string();
  const std::string drive = element->string();
  // Seven characters are "drive_" and one letter. This also turns away the ".." that starts the
  // relative path of a file outside the root, and the "." of the root itself.
  if (drive.size() != 7 || !drive.starts_with("drive_")) return host.string();
  std::string windows = fmt::format("{}:", static_cast<char>(std::toupper(drive.back())));
  for (++element; element != relative.end(); ++element) {
    // A trailing slash shows up as an empty last element; skipping it avoids a backslash at the
    // end.
    if (!element->empty()) windows += "\\" + element->string();
  }
  // A bare "C:" means the current folder of that drive on Windows, so the drive folder itself has
  // to become "C:\".
  return windows.size() == 2 ? windows + "\\" : windows;
}

Result<> Init(const std::filesystem::path& root, bool server, bool force) {
  std::error_code error;
  // A root that does not exist or is an empty folder needs no --force and goes straight on to
  // Create.
  if (std::filesystem::exists(root, error) && !std::filesystem::is_empty(root, error)) {
    if (!force) {
      return Fail(MakeError("{} is not empty: give --force to replace it with a fresh machine",
                            root.string()));
    }
    // --force replaces a machine, never some other folder.
    if (!std::filesystem::is_regular_file(root / "machine.json", error)) {
      return Fail(MakeError("{} is not a stand-in machine: not replaced", root.string()));
    }
    // Removes the whole tree, which is why the check for machine.json has to come before it.
    std::filesystem::remove_all(root, error);
    if (error) return Fail(MakeError("remove {}: {}", root.string(), error.message()));
  }
  auto machine = standin::Machine::Create(root);
  if (!machine) return Fail(machine.error());
  if (server) {
    // Without `server` nothing is written, and the machine keeps the product type that Create gave
    // it.
    if (auto set = standin::WriteProductType(*machine, standin::ProductType::kServer); !set) {
      return set;
    }
  }
  // The host agent's service is there and running from the start, so a fresh machine needs no
  // ServiceAdd for it.
  auto added = machine->Change([](standin::Documents& documents) {
    return standin::PutService(documents, {.name = "Talvora",
                                           .image_path = kTalvoraImagePath,
                                           .state = platform::ServiceState::kRunning});
  });
  if (!added) return added;
  for (const char* folder :
       {"Program Files (x86)/Talvora/agent", "Program Files (x86)/Talvora/plugin/fendrel",
        "Program Files (x86)/Talvora/legacysetup", "Windows/Temp"}) {
    // Makes the parent folders too and accepts one that is already there, so the order of the list
    // does not matter.
    std::filesystem::create_directories(machine->DriveFolder('c') / folder, error);
    if (error) return Fail(MakeError("create {}: {}", folder, error.message()));
  }
  // The host agent's template of the legacy agent's settings, for the edition
  // the system calls for.
  const auto settings =
      machine->DriveFolder('c') / "Program Files (x86)/Talvora/legacysetup/PexoMobile.ini";
  // The edition follows the same flag as the product type above; the two have to stay in step. The
  // AgentFile's own path stays empty because `settings` already says where the file goes.
  if (auto written =
          WriteAgentFile(settings, {"", SetupSettingsTemplate(server ? "WIRA" : "YUPA"), 0644});
      !written) {
    return written;
  }
  // Printed last, so the root appears on standard output only when every step has worked.
  fmt::print("{}\n", machine->root().string());
  return {};
}

// Only the way to a Windows path opens the machine here, as WindowsPathOf needs its root. That way
// prints a path outside the drives unchanged, while the way to a host path can fail with
// HostPath's error.
Result<> TranslatePath(const std::string& path, bool to_windows) {
  if (to_windows) {
    auto machine = CurrentMachine();
    if (!machine) return Fail(machine.error());
    fmt::print("{}\n", WindowsPathOf(*machine, path));
    return {};
  }
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  fmt::print("{}\n", host->string());
  return {};
}

Result<> RegistryGet(const RegistryTarget& target, const std::optional<std::string>& name) {
  auto key = StoredKey(target);
  if (!key) return Fail(key.error());
  return OnMachine(false, [&](standin::Documents& documents) -> Result<> {
    // Without a name each value is a line of name, type and data; with one only the data is
    // printed, ready for use as it is.
    if (!name) {
      auto values = standin::Values(documents, *key);
      if (!values) return Fail(WrapError(values.error(), "{}: {}", *key, values.error()));
      for (const auto& [value_name, value] : *values) PrintValue(value_name, value);
      return {};
    }
    auto value = standin::GetValue(documents, *key, *name);
    if (!value) return Fail(WrapError(value.error(), "{}: {}", *key, value.error()));
    // Two levels of answer: the result fails when the lookup itself fails, and an empty optional
    // inside it means that the lookup worked but found no such value.
    if (!*value) return Fail(MakeError("{} has no value {}", *key, *name));
    fmt::print("{}\n", standin::DataText(**value));
    return {};
  });
}

Result<> RegistrySet(const RegistryTarget& target, const std::string& name, const std::string& type,
                     const std::string& data) {
  auto key = StoredKey(target);
  if (!key) return Fail(key.error());
  // Parsed before the machine is opened for a change, so a bad type or number leaves no new key
  // behind.
  auto parsed = ParseData(type, data);
  if (!parsed) return Fail(parsed.error());
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    auto created = standin::CreateKey(documents, *key);
    if (!created) return Fail(created.error());
    // Writes to the key that CreateKey returned, not to the text it was asked for.
    return standin::SetValue(documents, *created, name, {type, *parsed});
  });
}

Result<> RegistryDelete(const RegistryTarget& target, const std::optional<std::string>& name) {
  auto key = StoredKey(target);
  if (!key) return Fail(key.error());
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    auto deleted =
        name ? standin::DeleteValue(documents, *key, *name) : standin::DeleteKey(documents, *key);
    if (!deleted) return Fail(WrapError(deleted.error(), "{}: {}", *key, deleted.error()));
    if (!*deleted)
      return Fail(MakeError("nothing to delete at {}{}", *key, name ? " " + *name : ""));
    return {};
  });
}

Result<> RegistryList(const RegistryTarget& target) {
  auto key = StoredKey(target);
  if (!key) return Fail(key.error());
  return OnMachine(false, [&](standin::Documents& documents) -> Result<> {
    auto subkeys = standin::SubKeys(documents, *key);
    if (!subkeys) return Fail(WrapError(subkeys.error(), "{}: {}", *key, subkeys.error()));
    // The backslash at the end tells a subkey from the values that follow it.
    for (const auto& subkey : *subkeys) fmt::print("{}\\\n", subkey);
    auto values = standin::Values(documents, *key);
    if (!values) return Fail(values.error());
    for (const auto& [value_name, value] : *values) PrintValue(value_name, value);
    return {};
  });
}

Result<> RegistryRefuseWrites(const RegistryTarget& target, bool refuse) {
  auto key = StoredKey(target);
  if (!key) return Fail(key.error());
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  // The lock is named after the stored key, so the chosen view counts. Nothing here checks that
  // the key exists.
  return machine->SetLocked(standin::KeyLockName(*key), refuse);
}

Result<> ServiceAdd(const std::string& name, const std::string& image_path,
                    const std::string& state) {
  // An unknown state is refused before the machine is touched.
  const auto parsed = standin::ParseServiceState(state);
  if (!parsed) return Fail(MakeError("unknown service state \"{}\"", state));
  return OnMachine(true, [&](standin::Documents& documents) {
    return standin::PutService(documents,
                               {.name = name, .image_path = image_path, .state = *parsed});
  });
}

Result<> ServiceState(const std::string& name) {
  return OnMachine(false, [&](standin::Documents& documents) -> Result<> {
    auto service = standin::FindService(documents, name);
    if (!service) return Fail(service.error());
    if (!*service) return Fail(NoService(name));
    fmt::print("{}\n", platform::ServiceStateName((*service)->state));
    return {};
  });
}

Result<> ServiceSetState(const std::string& name, const std::string& state) {
  const auto parsed = standin::ParseServiceState(state);
  if (!parsed) return Fail(MakeError("unknown service state \"{}\"", state));
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    // UpdateService hands the stored record to the function, which changes the state alone; the
    // image path and the two fault switches stay as they were.
    return Named(name,
                 standin::UpdateService(documents, name, [&](auto& s) { s.state = *parsed; }));
  });
}

Result<> ServiceSwitch(const std::string& name, const std::string& which, bool on) {
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    return Named(name, standin::UpdateService(documents, name, [&](standin::ServiceRecord& s) {
                   (which == "start-fails" ? s.start_fails : s.stop_hangs) = on;
                 }));
  });
}

Result<> ServiceDelete(const std::string& name) {
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    auto deleted = standin::DeleteService(documents, name);
    if (!deleted) return Fail(deleted.error());
    // Deleting a service that is not there counts as a failure, not as work already done.
    if (!*deleted) return Fail(NoService(name));
    return {};
  });
}

Result<> ServiceList() {
  return OnMachine(false, [&](standin::Documents& documents) -> Result<> {
    auto services = standin::ListServices(documents);
    if (!services) return Fail(services.error());
    for (const auto& s : *services) {
      // Three columns are always there. Each switch that is on adds one of its own, so a reader of
      // these lines has to look at the word and not at the column's position.
      fmt::print("{}\t{}\t{}{}{}\n", s.name, platform::ServiceStateName(s.state), s.image_path,
                 s.start_fails ? "\tstart-fails" : "", s.stop_hangs ? "\tstop-hangs" : "");
    }
    return {};
  });
}

Result<> ProductTypeCommand(const std::optional<std::string>& type) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  if (!type) {
    auto current = standin::ReadProductType(*machine);
    if (!current) return Fail(current.error());
    fmt::print("{}\n", *current == standin::ProductType::kWorkstation ? "workstation" : "server");
    return {};
  }
  // Settles the two words, in lower case only, so that the choice below can take whatever is not
  // "server" as a workstation.
  if (*type != "workstation" && *type != "server") {
    return Fail(MakeError("unknown OS kind \"{}\": workstation or server", *type));
  }
  return standin::WriteProductType(*machine, *type == "server"
                                                 ? standin::ProductType::kServer
                                                 : standin::ProductType::kWorkstation);
}

Result<> WaitScaleCommand(const std::optional<double>& scale) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  // A given scale is passed on as it is and nothing is printed; without one the current scale is
  // shown.
  if (scale) return standin::WriteWaitScale(*machine, *scale);
  auto current = standin::ReadWaitScale(*machine);
  if (!current) return Fail(current.error());
  fmt::print("{}\n", *current);
  return {};
}

Result<> CallsCommand() {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  auto calls = machine->Calls();
  if (!calls) return Fail(calls.error());
  // Printed as it is stored, with no line end added.
  fmt::print("{}", *calls);
  return {};
}

Result<> WaitsCommand() {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  auto waits = machine->Waits();
  if (!waits) return Fail(waits.error());
  fmt::print("{}", *waits);
  return {};
}

Result<> KillAtCommand(const std::string& step) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  return standin::WriteKillStep(*machine, step);
}

// With no `fault` this reports, with "off" it clears, and with two words it sets a new fault. `on`
// matters only in the last case.
Result<> FailIoCommand(const std::vector<std::string>& fault, const std::string& on) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  if (fault.empty()) {
    // A fault that has already struck is reported ahead of one that is set. A missing or empty
    // record makes getline fail, which leads on to the fault still waiting, if there is one.
    std::ifstream fired(machine->root() / standin::kFileFaultFired);
    if (std::string line; std::getline(fired, line)) {
      fmt::print("failed: {}\n", line);
    } else if (auto set = standin::ReadFileFault(machine->root())) {
      const std::string where = set->on.empty() ? std::string() : " on " + set->on;
      const std::string what = set->kill ? std::string("kills the plug-in")
                                         : "fails with " + std::string(std::strerror(set->error));
      fmt::print("operation {}{} {}\n", set->at, where, what);
    } else {
      fmt::print("off\n");
    }
    return {};
  }
  if (fault.size() == 1 && fault[0] == "off")
    return standin::WriteFileFault(*machine, std::nullopt);
  if (fault.size() != 2) return Fail(MakeError("fail-io takes N ERRNO, N kill, or off"));
  standin::FileFault set{.on = on};
  // The whole word has to be a number from 1 up: "3" is taken, "3x", "0" and an empty word are
  // not.
  const auto [end, parsed] =
      std::from_chars(fault[0].data(), fault[0].data() + fault[0].size(), set.at);
  if (parsed != std::errc() || end != fault[0].data() + fault[0].size() || set.at == 0) {
    return Fail(MakeError("fail-io: N is a count from 1, not {}", fault[0]));
  }
  // The names stand for this host's own numbers, so a caller need not know them.
  static const std::pair<const char*, int> kNames[] = {
      {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EACCES", EACCES}};
  for (const auto& [name, number] : kNames) {
    if (fault[1] == name) set.error = number;
  }
  set.kill = fault[1] == "kill";
  // An error still at 0 means that no name matched. The word then has to be a whole positive
  // number, so "28" is taken while "0" and "28x" are refused. "kill" skips this and leaves the
  // error at 0.
  if (set.error == 0 && !set.kill) {
    const auto [stop, ok] =
        std::from_chars(fault[1].data(), fault[1].data() + fault[1].size(), set.error);
    if (ok != std::errc() || stop != fault[1].data() + fault[1].size() || set.error <= 0) {
      return Fail(
          MakeError("fail-io: {} is not ENOSPC, EIO, EACCES, an error number or kill", fault[1]));
    }
  }
  return standin::WriteFileFault(*machine, set);
}

Result<> HelpDeskRegIDCommand(const std::optional<std::string>& regid) {
  return OnMachine(true, [&](standin::Documents& documents) -> Result<> {
    auto settings = documents.Change("machine");
    if (!settings) return Fail(settings.error());
    // An empty text is stored as a setting of its own; only a missing `regid` removes the setting.
    // Removing one that is not there is no failure.
    if (regid) {
      (**settings)[kHelpDeskRegIDSetting] = *regid;
    } else {
      (*settings)->erase(kHelpDeskRegIDSetting);
    }
    return {};
  });
}

Result<> LockCommand(const std::string& path, bool locked, const std::string& whileRunning) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  // The lock is named after the host path that HostPath returns, not after the text given, so
  // unlocking has to lead to the same host path as locking did.
  return machine->SetLocked(standin::FileLockName(*host), locked, whileRunning);
}

Result<> FailCommand(const std::string& program, bool on) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  // The program's name is not checked here or in the two commands below: each passes it on as
  // given.
  return machine->SetFailing(program, on);
}

Result<> HangCommand(const std::string& program, bool on) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  return machine->SetHanging(program, on);
}

Result<> SlowCommand(const std::string& program, int seconds) {
  auto machine = CurrentMachine();
  if (!machine) return Fail(machine.error());
  return machine->SetSlow(program, seconds);
}

Result<> ProcessesCommand(const std::optional<std::string>& name) {
  auto processes = platform::ListProcesses();
  if (!processes) return Fail(processes.error());
  for (const auto& process : *processes) {
    // Without a name every process is listed. A name that matches none prints nothing and is still
    // a success, so a caller has to look at the output.
    if (name && !standin::EqualFold(process.executable, *name)) continue;
    fmt::print("{}\t{}\t{}\n", process.pid, process.parent_pid, process.executable);
  }
  return {};
}

namespace {

// The bytes of a file given on the command line; nullopt for no file named.
Result<std::optional<std::string>> ReadGivenFile(const std::filesystem::path& file) {
  // No file named is a success that holds nothing, which callers can tell from a file that could
  // not be read.
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(MakeError("open {}: cannot be read", file.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is refused because its bytes would otherwise count as a given program or library
  // with nothing in it.
  if (in.bad() || bytes.empty())
    return Fail(MakeError("read {}: unreadable or empty", file.string()));
  return bytes;
}

}  // namespace

Result<> PackageCommand(const std::string& edition, int version, const std::filesystem::path& out,
                        const PackageExtras& extras, const std::filesystem::path& windows_program,
                        const std::filesystem::path& windows_library, bool read_only_file,
                        const std::filesystem::path& signing_key) {
  // Both files are read before WritePackage runs, so a wrong path stops the command before any
  // package is written.
  auto program = ReadGivenFile(windows_program);
  if (!program) return Fail(program.error());
  auto library = ReadGivenFile(windows_library);
  if (!library) return Fail(library.error());
  // Either Windows file may be given without the other: a missing one goes on as an empty
  // optional.
  auto package = WritePackage(edition, version, out, extras, {*program, *library, read_only_file});
  if (!package) return Fail(package.error());
  fmt::print("{}\n{}\n{}\nMD5 {}\nunpacked {}\n", package->zip.string(), package->digest.string(),
             package->published.string(), package->md5, package->unpacked_bytes);
  // By now the package is written and its lines are printed. A signing failure below is still
  // returned as an error, but leaves them in place; a caller that needs the signature has to check
  // the result.
  if (signing_key.empty()) return {};
  auto signature = SignFile(package->zip, signing_key);
  if (!signature) return Fail(signature.error());
  fmt::print("{}\n", signature->string());
  return {};
}

}  // namespace fendrel::machine_tool
