// The Windows stand-in of the Brevik legacy agent: one program, copied under
// the name of each of the agent's programs (`fendrel-machine package
// --windows-programs`), that does on Windows (or under Wine) what the Linux
// stand-in's scripts do on the stand-in machine. Its file name says what it is
// (letter case ignored):
//
//   PEXO*.exe (PEXOScheduler.exe, PEXOYUPACTL.exe, bin\PEXOappr.exe, ...)
//       a service executable. `/installservice [NAME]` installs it as the
//       service NAME (default: its file name up to the first dot), its own
//       process, started automatically, not started yet; an installed one is
//       pointed at this program. Started by the service control manager, it
//       reports running until it is told to stop.
//   QELHelpDesk.exe /registeragent
//       registers the agent of its folder in the 32-bit registry view:
//       memberid (50001) and siteid (70001) under HKLM\SOFTWARE\VOVARU when
//       they are not there, and a fresh REGID there and under
//       ManagedMachines\MACHINE when that key exists (MACHINE: MachineName of
//       the folder's PexoMobile.ini).
//   uninstall.exe /u:DATA /S
//       stops and deletes the services whose program lies in the folder the
//       uninstall data names (%VOVARUPath%), deletes HKLM\SOFTWARE\VOVARU and
//       removes the folder.
//   PEXOKill.exe
//       ends every process whose name begins with PEXO, itself aside.
//   YUPASetup.exe /S, WIRASetup.exe /S
//       installs the agent of its own folder (an unpacked package of that
//       edition) into C:\Program Files (x86)\VOVARU: the files, InstallationPath
//       and type, its services installed and running, the ManagedMachines key
//       of the machine and a registration as the help desk makes it.
//   InstWebroot.exe, VC_redist.x86.exe, PEXOTray.exe
//       do nothing the plug-in looks at.
//
// The agent's library, PexoShell.dll, is standin_agent_library.cpp.
//
// As on the stand-in machine, every run appends its command line to
// C:\ProgramData\StandIn\calls.txt; a program whose file name is a value of
// HKLM\SOFTWARE\StandIn\Failing fails on purpose with exit status 1; and the
// value HelpDeskRegID of HKLM\SOFTWARE\StandIn (64-bit view) is the REGID the
// help desk hands out instead of a fresh one. A program that fails prints why
// on standard output and ends with exit status 1.

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "standin_agent.hpp"

// Need windows.h first.
#include <shellapi.h>

namespace standin_agent {
namespace {

constexpr wchar_t kLegacyKey[] = L"SOFTWARE\\VOVARU";    // in the 32-bit view
constexpr wchar_t kStandInKey[] = L"SOFTWARE\\StandIn";  // in the 64-bit view
constexpr wchar_t kDefaultFolder[] = L"C:\\Program Files (x86)\\VOVARU";
// What the stand-in help desk registers with: the partner and site of the
// stand-in platform.
constexpr wchar_t kStandInMemberID[] = L"50001";
constexpr wchar_t kStandInSiteID[] = L"70001";

struct Invocation {
  std::wstring program;  // this program's path
  std::wstring name;     // its file name
  std::vector<std::wstring> arguments;
};

bool Has(const Invocation& call, std::wstring_view flag) {
  return std::ranges::any_of(call.arguments, [&](const auto& a) { return EqualFold(a, flag); });
}

std::wstring IniText(const std::wstring& file, const std::wstring& key) {
  std::wstring text(4096, L'\0');
  const DWORD length = GetPrivateProfileStringW(L"MACHINE_INFO", key.c_str(), L"", text.data(),
                                                static_cast<DWORD>(text.size()), file.c_str());
  text.resize(length);
  return text;
}

// The machine name the agent in `folder` goes by (PexoMobile.ini), with each
// %(key)s filled in from the same section, as the agent reads it.
std::wstring MachineNameOf(const std::wstring& folder) {
  const std::wstring file = folder + L"\\PexoMobile.ini";
  std::wstring name = IniText(file, L"MachineName");
  for (int round = 0; round < 10; ++round) {
    const auto open = name.find(L"%(");
    const auto close = open == std::wstring::npos ? open : name.find(L")s", open);
    if (close == std::wstring::npos) break;
    name.replace(open, close + 2 - open, IniText(file, name.substr(open + 2, close - open - 2)));
  }
  return name;
}

// The REGID the help desk hands out: the one the stand-in settings fix, else a
// fresh, non-zero one.
std::wstring NextRegID() {
  if (auto settings = OpenKey(kStandInKey, KEY_QUERY_VALUE, KEY_WOW64_64KEY);
      settings && *settings) {
    auto fixed = ReadText(settings->get(), L"HelpDeskRegID");
    if (fixed && !fixed->empty()) return *fixed;
  }
  std::random_device device;
  std::uniform_int_distribution<std::uint32_t> ids(100000000u, 4000000000u);
  return std::to_wstring(ids(device));
}

// QELHelpDesk's registration of the agent in `folder`: the partner and site
// when they are not there yet, and the new REGID, also under the machine's
// ManagedMachines key when that exists.
Result<std::wstring> RegisterAgent(const std::wstring& folder) {
  const std::wstring id = NextRegID();
  auto key = CreateKey(kLegacyKey, KEY_WOW64_32KEY);
  if (!key) return std::unexpected(key.error());
  for (const auto& [name, value] :
       {std::pair{L"memberid", kStandInMemberID}, std::pair{L"siteid", kStandInSiteID}}) {
    if (HasValue(key->get(), name)) continue;
    if (auto written = WriteText(key->get(), name, value); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto written = WriteText(key->get(), L"REGID", id); !written) {
    return std::unexpected(written.error());
  }
  const std::wstring machine = MachineNameOf(folder);
  if (machine.empty()) return id;
  auto managed = OpenKey(std::wstring(kLegacyKey) + L"\\ManagedMachines\\" + machine, KEY_SET_VALUE,
                         KEY_WOW64_32KEY);
  if (!managed) return std::unexpected(managed.error());
  if (!*managed) return id;
  if (auto written = WriteText(managed->get(), L"REGID", id); !written) {
    return std::unexpected(written.error());
  }
  return id;
}

Result<> Service(const Invocation& call) {
  if (call.arguments.empty()) {
    // Started by hand rather than by the service control manager, it has
    // nothing to do.
    auto ran = RunAsService();
    if (!ran) return std::unexpected(ran.error());
    return {};
  }
  if (!EqualFold(call.arguments[0], L"/installservice")) return {};
  const std::wstring name =
      call.arguments.size() > 1 ? call.arguments[1] : call.name.substr(0, call.name.find(L'.'));
  if (auto installed = InstallService(name, call.program, false); !installed) return installed;
  Print(L"Service " + name + L" installed");
  return {};
}

Result<> HelpDesk(const Invocation& call) {
  if (!Has(call, L"/registeragent")) return {};
  auto id = RegisterAgent(DirOf(call.program));
  if (!id) return std::unexpected(id.error());
  Print(L"Agent registered with REGID " + *id);
  return {};
}

std::wstring UnescapeXml(std::wstring text) {
  const std::pair<std::wstring_view, wchar_t> entities[] = {
      {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&apos;", L'\''}, {L"&amp;", L'&'}};
  for (std::size_t at = text.find(L'&'); at != std::wstring::npos; at = text.find(L'&', at + 1)) {
    for (const auto& [entity, character] : entities) {
      if (std::wstring_view(text).substr(at).starts_with(entity)) {
        text.replace(at, entity.size(), 1, character);
        break;
      }
    }
  }
  return text;
}

// The folder the uninstall data names (%VOVARUPath%), else the one above the
// data file's folder.
std::wstring UninstallFolder(const std::wstring& data_file) {
  std::string bytes;
  Handle file(CreateFileW(data_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() != INVALID_HANDLE_VALUE) {
    char buffer[16384];
    DWORD count = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
      bytes.append(buffer, count);
    }
  }
  const std::wstring xml = fendrel::platform::win::Widen(bytes);
  const auto name = xml.find(L"<Name>%VOVARUPath%</Name>");
  const auto value = name == std::wstring::npos ? name : xml.find(L"<Value>", name);
  const auto end = value == std::wstring::npos ? value : xml.find(L"</Value>", value);
  if (end == std::wstring::npos) return DirOf(DirOf(data_file));
  const auto start = value + std::wstring_view(L"<Value>").size();
  return UnescapeXml(xml.substr(start, end - start));
}

// The folder made absolute and clean, when it lies below a drive's root: only
// such a folder is the agent's to remove.
std::optional<std::wstring> AgentFolder(const std::wstring& folder) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length =
      GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length =
        GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return std::nullopt;
  full.resize(length);
  while (full.ends_with(L'\\')) full.pop_back();
  const bool below_root =
      full.size() > 3 && full[1] == L':' && full[2] == L'\\' &&
      ((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z'));
  if (!below_root) return std::nullopt;
  return full;
}

Result<> Uninstall(const Invocation& call) {
  const auto data = std::ranges::find_if(
      call.arguments, [](const std::wstring& a) { return StartsWithFold(a, L"/u:"); });
  if (data == call.arguments.end()) {
    return std::unexpected(L"uninstall: no uninstall data file given (/u:PATH)");
  }
  const std::wstring named = UninstallFolder(data->substr(3));
  const auto folder = AgentFolder(named);
  if (!folder)
    return std::unexpected(L"the uninstall data names no agent folder: \"" + named + L"\"");
  auto services = RemoveServicesIn(*folder);
  if (!services) return std::unexpected(services.error());
  for (const auto& line : *services) Print(line);
  if (auto deleted = DeleteKeyTree(kLegacyKey, KEY_WOW64_32KEY); !deleted) return deleted;
  if (auto removed = RemoveFolder(*folder); !removed) return removed;
  Print(L"Brevik agent removed from " + *folder);
  return {};
}

Result<> Kill(const Invocation&) {
  auto ended = EndProcesses(L"pexo", L"pexokill.exe");
  if (!ended) return std::unexpected(ended.error());
  return {};
}

// A full installer: the agent's files in the default folder, its registry
// values, its services installed and running, and its registration.
Result<> Setup(const Invocation& call, const std::wstring& edition) {
  const std::wstring source = DirOf(call.program);
  const std::wstring packaged = IniText(source + L"\\PexoMobile.ini", L"AgentType");
  if (packaged != edition) {
    return std::unexpected(L"the folder " + source + L" holds no " + edition +
                           L" agent (its PexoMobile.ini says AgentType=" + packaged + L")");
  }
  const std::wstring folder = kDefaultFolder;
  if (!EqualFold(source, folder)) {
    if (auto copied = CopyFolder(source, folder); !copied) return copied;
  }
  auto key = CreateKey(kLegacyKey, KEY_WOW64_32KEY);
  if (!key) return std::unexpected(key.error());
  for (const auto& [name, value] :
       {std::pair{L"InstallationPath", folder + L"\\"}, std::pair{L"type", edition}}) {
    if (auto written = WriteText(key->get(), name, value); !written) return written;
  }
  const std::wstring controller = edition == L"WIRA" ? L"PEXOWIRACTL" : L"PEXOYUPACTL";
  const std::pair<std::wstring, std::wstring> services[] = {
      {controller, controller + L".exe"},
      {L"PEXOScheduler", L"PEXOScheduler.exe"},
      {L"PEXOPasswordVault", L"PEXOPasswordVault.exe"},
      {L"PEXOappr", L"bin\\PEXOappr.exe"},
  };
  for (const auto& [name, file] : services) {
    if (auto installed = InstallService(name, folder + L"\\" + file, true); !installed) {
      return installed;
    }
  }
  // The platform knows the machine under its name, as the agent's settings give it.
  if (const std::wstring machine = MachineNameOf(folder); !machine.empty()) {
    auto managed =
        CreateKey(std::wstring(kLegacyKey) + L"\\ManagedMachines\\" + machine, KEY_WOW64_32KEY);
    if (!managed) return std::unexpected(managed.error());
    if (auto written = WriteText(managed->get(), L"GUID", L""); !written) return written;
  }
  auto registered = RegisterAgent(folder);
  if (!registered) return std::unexpected(registered.error());
  Print(L"Brevik agent " + edition + L" installed in " + folder);
  return {};
}

Result<> Nothing(const Invocation&) {
  return {};
}

using RoleProgram = Result<> (*)(const Invocation&);

struct Role {
  const wchar_t* name;  // lower case
  RoleProgram run;
};
constexpr Role kRoles[] = {
    {L"qelhelpdesk.exe", HelpDesk},
    {L"uninstall.exe", Uninstall},
    {L"pexokill.exe", Kill},
    {L"yupasetup.exe", [](const Invocation& call) { return Setup(call, L"YUPA"); }},
    {L"wirasetup.exe", [](const Invocation& call) { return Setup(call, L"WIRA"); }},
    {L"instwebroot.exe", Nothing},
    {L"vc_redist.x86.exe", Nothing},
    {L"pexotray.exe", Nothing},
};

// The role of a file name: one of the table, else a service executable for
// the agent's other PEXO programs; nullptr for a name the agent has not.
RoleProgram RoleOf(const std::wstring& name) {
  const std::wstring lower = Lower(name);
  for (const auto& role : kRoles) {
    if (lower == role.name) return role.run;
  }
  return lower.starts_with(L"pexo") ? Service : nullptr;
}

// Appends the command line, as the program was started with it, to the calls
// file: ProgramData of the system's drive, fixed, since services get another
// environment than programs started by hand (Wine gives them the public
// user's folder as %ProgramData%).
Result<> RecordCall() {
  wchar_t windows[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring drive = length >= 2 && length < MAX_PATH ? std::wstring(windows, 2) : L"C:";
  const std::wstring shared = drive + L"\\ProgramData", folder = shared + L"\\StandIn";
  for (const auto& made : {shared, folder}) {
    if (!CreateDirectoryW(made.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastFailure(L"create " + made);
    }
  }
  const std::wstring path = folder + L"\\calls.txt";
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return LastFailure(L"open " + path);
  // One write per line: lines of programs running at once do not mix.
  const std::string line = fendrel::platform::win::Narrow(GetCommandLineW()) + "\n";
  DWORD written = 0;
  if (!WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    return LastFailure(L"write " + path);
  }
  return {};
}

bool IsFailing(const std::wstring& name) {
  auto failing =
      OpenKey(std::wstring(kStandInKey) + L"\\Failing", KEY_QUERY_VALUE, KEY_WOW64_64KEY);
  return failing && *failing && HasValue(failing->get(), name.c_str());
}

std::vector<std::wstring> Arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> arguments;
  for (int i = 1; words != nullptr && i < count; ++i) arguments.emplace_back(words[i]);
  if (words != nullptr) LocalFree(words);
  return arguments;
}

// The program's file name as the folder holds it: the path it was started
// with may have another letter case (the plug-in upper-cases the agent's
// folder), and a service executable names its service after its file.
std::wstring OwnFileName(const std::wstring& program) {
  WIN32_FIND_DATAW found;
  Handle search(FindFirstFileW(program.c_str(), &found));
  if (search.get() == INVALID_HANDLE_VALUE) return BaseOf(program);
  return found.cFileName;
}

int Run() {
  const std::wstring program = OwnPath();
  const Invocation call{program, OwnFileName(program), Arguments()};
  const auto run = RoleOf(call.name);
  if (run == nullptr) {
    Print(
        L"The stand-in agent acts by its file name; copy it as one of the agent's programs "
        L"(PEXO*.exe, QELHelpDesk.exe, uninstall.exe, YUPASetup.exe, ...), not " +
        call.name);
    return 2;
  }
  if (auto recorded = RecordCall(); !recorded) {
    Print(recorded.error());
    return 1;
  }
  if (IsFailing(call.name)) {
    Print(call.name + L" failed on purpose (HKLM\\SOFTWARE\\StandIn\\Failing)");
    return 1;
  }
  if (auto done = run(call); !done) {
    Print(done.error());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace standin_agent

int main() {
  return standin_agent::Run();
}
