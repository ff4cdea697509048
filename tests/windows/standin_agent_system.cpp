// The Win32 calls behind the stand-in agent's roles: text, registry, services,
// files and processes.

#include "standin_agent.hpp"

// Need windows.h first.
#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <set>

namespace standin_agent {
namespace {

// Wraps Win32 work so that a reported failure comes back as text, built by LastFailure or
// SystemFailure and handed up by each caller. Service removal lists the services, picks those
// whose program path lies under the folder, then stops and deletes them. Folder removal goes depth
// first and, on meeting the running program, renames it out of the tree so that the emptied folder
// can go. The service role spans two threads that share service_status, service_status_handle and
// service_stop: ServiceControl signals the event that ServiceMain waits on. Names and paths are
// compared through Lower, so letter case does not count.
struct ServiceCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceCloser>;

// A stop is waited for this long (as the plug-in waits for one): 600 polls.
constexpr int kStopPolls = 600;
// With kStopPolls this gives 600 x 50 ms = 30 s of sleeping before StopAndWait gives up.
constexpr DWORD kStopPoll = 50;  // ms

// Adds a separator only where one is lacking: "C:\" and "a" give "C:\a", and so do "C:" and "a".
// An empty folder leaves the name as it is.
std::wstring Joined(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + std::wstring(name);
}

// Stops at three characters so that a drive's root keeps its separator: "C:\Agent\\" becomes
// "C:\Agent", while "C:\" stays, since "C:" alone would mean the drive's current folder.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

// A service's program: the quoted path, or the command line's first word.
std::wstring ProgramOf(std::wstring_view command_line) {
  // The closing quote ends the path, whatever follows: for "C:\My Agent\a.exe" -x in quotes as
  // shown, the text between the quotes is taken, spaces included. With no closing quote the count
  // is npos, which takes the rest of the line.
  if (command_line.starts_with(L'"')) {
    const auto end = command_line.find(L'"', 1);
    return std::wstring(command_line.substr(1, end == std::wstring_view::npos ? end : end - 1));
  }
  // Without quotes the first space ends the path, so C:\Agent\a.exe -k gives C:\Agent\a.exe. With
  // no space, find returns npos and the whole line is taken.
  return std::wstring(command_line.substr(0, command_line.find(L' ')));
}

Result<ServiceHandle> OpenManager(DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return LastFailure(L"open the service control manager");
  return manager;
}

// Asks twice: the first call has no buffer and is expected to fail, leaving in `needed` the bytes
// for the structure and the strings stored behind it. If `needed` is still 0, the first call
// failed for some other reason, and that error is the one reported.
Result<std::wstring> ServiceProgram(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !QueryServiceConfigW(service, config, needed, &needed)) {
    return LastFailure(L"read a service's configuration");
  }
  // lpBinaryPathName points into `buffer`, so the text has to be copied out, as ProgramOf does,
  // before the buffer goes.
  return ProgramOf(config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"");
}

// Succeeds at once for a service already stopped. Otherwise it sends the stop and polls until the
// state is SERVICE_STOPPED. A timeout is a failure with its own text, as no Win32 call failed and
// there is no error code to put into words.
Result<> StopAndWait(SC_HANDLE service, const std::wstring& name) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return LastFailure(L"query the service " + name);
  if (status.dwCurrentState == SERVICE_STOPPED) return {};
  // The service may end by itself between the query and this call. That is not a failure: the
  // polling below then sees it stopped.
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return LastFailure(L"stop the service " + name);
  }
  for (int poll = 0; poll < kStopPolls && status.dwCurrentState != SERVICE_STOPPED; ++poll) {
    Sleep(kStopPoll);
    if (!QueryServiceStatus(service, &status)) return LastFailure(L"query the service " + name);
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    return std::unexpected(L"the service " + name + L" did not stop");
  }
  return {};
}

// The service the service control manager runs in this process.
SERVICE_STATUS_HANDLE service_status_handle = nullptr;
// Kept between reports, since SetServiceStatus takes the whole structure each time: ServiceMain
// fills in type and accepted controls once, and ReportServiceState changes only the state.
SERVICE_STATUS service_status{};
// Created by ServiceMain before it reports SERVICE_RUNNING, so that it exists by the time a stop
// is asked for.
HANDLE service_stop = nullptr;

void ReportServiceState(DWORD state) {
  service_status.dwCurrentState = state;
  SetServiceStatus(service_status_handle, &service_status);
}

// Called on the dispatcher's thread while ServiceMain waits on its own. It must return soon, so it
// only signals and leaves the ending to ServiceMain.
DWORD WINAPI ServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the event is set. The other way round, ServiceMain could wake and report
      // SERVICE_STOPPED first, and this late pending state would then overwrite it.
      ReportServiceState(SERVICE_STOP_PENDING);
      SetEvent(service_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // A service in its own process: the name is not looked at.
  service_status_handle = RegisterServiceCtrlHandlerExW(L"", ServiceControl, nullptr);
  // Without a status handle no state can be reported, not even a failure, so returning is all that
  // is left.
  if (service_status_handle == nullptr) return;
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  // Manual reset and initially unset: once signalled it stays so, and a stop that arrives before
  // the wait begins is not lost.
  service_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (service_stop == nullptr) {
    // The exit code goes out with the stopped state, so the service control manager learns why the
    // service did not run.
    service_status.dwWin32ExitCode = GetLastError();
    ReportServiceState(SERVICE_STOPPED);
    return;
  }
  ReportServiceState(SERVICE_RUNNING);
  WaitForSingleObject(service_stop, INFINITE);
  ReportServiceState(SERVICE_STOPPED);
}

// The running program cannot be deleted: Windows keeps its file in use while
// it runs. It can be renamed, though, within its volume. So, as uninstallers
// do, it moves itself out of the folder it removes, into the temporary folder
// (or, on another volume, beside the removed folder), and leaves itself to be
// deleted when Windows next starts. The folder is then gone when the
// uninstaller returns, which is what the one who ran it looks for.
// `folder` is the folder being removed, not the one of its folders that holds
// the program.
Result<> MoveOutOfTheWay(const std::wstring& program, const std::wstring& folder) {
  // GetTempPathW returns the length without the terminator, or the size it needs when the buffer
  // is too small. A length above MAX_PATH therefore means that `temporary` holds no usable path.
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  // Starts from the fallback, the parent of the removed folder, which shares its volume. The
  // temporary folder replaces it only when the first two characters, such as "C:" and "c:", match.
  std::wstring target = DirOf(folder);
  if (length > 0 && length <= MAX_PATH &&
      EqualFold(std::wstring_view(temporary, 2), folder.substr(0, 2))) {
    target = std::wstring(temporary, length);
  }
  // Process id and tick count keep the name apart from those left by earlier uninstalls that still
  // wait for a restart.
  target = Joined(target, L"~standin-uninstall-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()) + L".exe");
  // No flags: an existing target is not replaced, and a move to another volume fails instead of
  // turning into a copy and a delete, which could not delete the running program.
  if (!MoveFileExW(program.c_str(), target.c_str(), 0)) {
    return LastFailure(L"move " + program + L" out of the folder");
  }
  // Without the right to schedule that (not an administrator), it stays.
  MoveFileExW(target.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return {};
}

// Removes `folder`, a folder of the removed folder `top` (or `top` itself).
Result<> RemoveTree(const std::wstring& folder, const std::wstring& self, const std::wstring& top) {
  WIN32_FIND_DATAW found;
  Handle search(FindFirstFileW(Joined(folder, L"*").c_str(), &found));
  if (search.get() == INVALID_HANDLE_VALUE) {
    // A folder with no entries at all, not even "." and "..", is reported as ERROR_FILE_NOT_FOUND.
    // It counts as empty and is still removed below.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return LastFailure(L"list " + folder);
  } else {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = Joined(folder, name);
      const DWORD attributes = found.dwFileAttributes;
      // A link to a folder goes as a link; what it leads to stays.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // `self` and `top` go down unchanged: the running program may sit at any depth, and it has
        // to leave the whole of `top`, not just this subfolder.
        if (auto removed = RemoveTree(path, self, top); !removed) return removed;
        continue;
      }
      // DeleteFileW refuses a read-only file, so the attribute is cleared first. If clearing it
      // fails, the removal that follows reports the error.
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
      }
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (!RemoveDirectoryW(path.c_str())) return LastFailure(L"remove " + path);
      } else if (EqualFold(path, self)) {
        if (auto moved = MoveOutOfTheWay(path, top); !moved) return moved;
      } else if (!DeleteFileW(path.c_str())) {
        return LastFailure(L"delete " + path);
      }
    } while (FindNextFileW(search.get(), &found));
    // FindNextFileW returns false both at the end and on an error; only the error code tells a
    // complete listing from one cut short.
    if (GetLastError() != ERROR_NO_MORE_FILES) return LastFailure(L"list " + folder);
  }
  search.reset();
  // Works only on an empty folder, so it comes after the loop has deleted or moved out what was
  // inside.
  if (!RemoveDirectoryW(folder.c_str())) return LastFailure(L"remove " + folder);
  return {};
}

}  // namespace

// The system's messages end in a full stop and a line break, which are trimmed so that the text
// can stand within a longer line: "open HKLM\X: Access is denied". A code without a message gives
// "error 12345" instead.
std::unexpected<std::wstring> SystemFailure(std::wstring_view what, DWORD code) {
  wchar_t* words = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own in `words`, hence the
  // cast of its address and the LocalFree below. IGNORE_INSERTS is needed because no arguments are
  // given for placeholders in a message.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(words, length) : L"error " + std::to_wstring(code);
  if (words != nullptr) LocalFree(words);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
    text.pop_back();
  }
  return std::unexpected(std::wstring(what) + L": " + text);
}

// Reads the thread's last error, so it has to be called before another Win32 call can replace that
// error.
std::unexpected<std::wstring> LastFailure(std::wstring_view what) {
  return SystemFailure(what, GetLastError());
}

std::wstring Lower(std::wstring_view text) {
  std::wstring lower(text);
  // Lowers in place, character for character, so the length stays the same. StartsWithFold relies
  // on this when it cuts `text` to the prefix's length before comparing.
  if (!lower.empty()) CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  return lower;
}

bool EqualFold(std::wstring_view a, std::wstring_view b) {
  return Lower(a) == Lower(b);
}

bool StartsWithFold(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

// Stays silent without standard output, which a service does not have, and ignores a failed write:
// output is never a reason for a role to fail.
void Print(std::wstring_view line) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  const std::string bytes = fendrel::platform::win::Narrow(line) + "\n";
  DWORD written = 0;
  WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// A result that fills the buffer means the path was cut off, so the buffer doubles (260, 520,
// 1040) until the length is smaller. A failing call returns 0 and so gives an empty path.
std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Leaves out the separator itself: "C:\a\b.exe" gives "C:\a", and "C:\a" gives "C:". A bare file
// name gives an empty text.
std::wstring DirOf(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring_view::npos ? std::wstring()
                                              : std::wstring(path.substr(0, separator));
}

std::wstring BaseOf(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return std::wstring(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

// Opens the key if it exists and creates it, with missing parents, if not. `view` is an access
// flag, so it joins the rights rather than the path.
Result<Key> CreateKey(const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE | view, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return SystemFailure(L"create HKLM\\" + path, static_cast<DWORD>(status));
  }
  return Key(key);
}

// Callers have three outcomes to tell apart: a failure, an empty Key for a key that does not
// exist, and an open key. Testing the Result alone does not rule out the empty one.
Result<Key> OpenKey(const std::wstring& path, REGSAM access, REGSAM view) {
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access | view, &key);
  if (status == ERROR_FILE_NOT_FOUND) return Key();
  if (status != ERROR_SUCCESS) {
    return SystemFailure(L"open HKLM\\" + path, static_cast<DWORD>(status));
  }
  return Key(key);
}

std::optional<std::wstring> ReadText(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // One character more than the reported size, as registry text may be stored without a
  // terminator. For "abc" stored with one, size is 8 bytes, the buffer holds 5 characters, and the
  // second call reports 8 again.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Sizes are in bytes: 8 bytes make 4 characters, the last being the stored terminator, which the
  // loop strips to leave "abc". Text stored without a terminator loses nothing.
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// Looks only at whether the value exists, so one of any type counts, including those for which
// ReadText gives nullopt.
bool HasValue(HKEY key, const wchar_t* name) {
  return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The size is in bytes and includes the terminator, as REG_SZ requires: "abc" is written as 8
// bytes.
Result<> WriteText(HKEY key, const wchar_t* name, const std::wstring& text) {
  const LSTATUS status =
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    return SystemFailure(std::wstring(L"write the value ") + name, static_cast<DWORD>(status));
  }
  return {};
}

Result<> DeleteKeyTree(const std::wstring& path, REGSAM view) {
  auto key = OpenKey(path, KEY_READ | KEY_WRITE | DELETE, view);
  if (!key) return std::unexpected(key.error());
  if (!*key) return {};
  // With no subkey named, this empties the key but leaves the key itself. RegDeleteKeyExW then
  // removes it by path, and needs `view` again to find it on the same side of the registry.
  LSTATUS status = RegDeleteTreeW(key->get(), nullptr);
  key->reset();
  if (status == ERROR_SUCCESS) status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return SystemFailure(L"delete HKLM\\" + path, static_cast<DWORD>(status));
  }
  return {};
}

Result<> InstallService(const std::wstring& name, const std::wstring& program, bool start) {
  auto manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());
  // Quoted so that a path with spaces stays one program for Windows, and so that ProgramOf gets
  // the same path back on removal.
  const std::wstring command_line = L"\"" + program + L"\"";
  ServiceHandle service(
      CreateServiceW(manager->get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
    // Installed before (the agent reinstalled, or moved): it runs this program now.
    service.reset(OpenServiceW(manager->get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastFailure(L"open the service " + name);
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                              SERVICE_NO_CHANGE, command_line.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr)) {
      return LastFailure(L"change the service " + name);
    }
  } else if (!service) {
    return LastFailure(L"create the service " + name);
  }
  // A service that already runs counts as started, so installing again with `start` succeeds.
  if (start && !StartServiceW(service.get(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return LastFailure(L"start the service " + name);
  }
  return {};
}

// Works in two passes: it gathers the names of all services first, then opens them one by one, so
// deletions cannot disturb the listing. A service counts as the agent's by where its program lies,
// not by its name.
Result<std::vector<std::wstring>> RemoveServicesIn(const std::wstring& folder) {
  auto manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());
  std::vector<std::wstring> names;
  std::vector<unsigned char> buffer;
  DWORD needed = 0, count = 0, resume = 0;
  for (BOOL done = FALSE; !done;) {
    // At least 64 KiB. When the list does not fit, `resume` marks where the next call goes on and
    // `needed` tells how many bytes remain, so the next buffer is sized for the rest.
    buffer.resize(std::max<std::size_t>(needed, 64 * 1024));
    done = EnumServicesStatusExW(
        manager->get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
        static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
    if (!done && GetLastError() != ERROR_MORE_DATA) return LastFailure(L"list the services");
    const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    // The names point into `buffer`, which the next round overwrites, so they are copied out now.
    for (DWORD i = 0; i < count; ++i) names.emplace_back(services[i].lpServiceName);
  }

  // The closing separator keeps neighbours out: "c:\agent\" is a prefix of "c:\agent\a.exe" but
  // not of "c:\agent2\a.exe".
  const std::wstring inside = Lower(WithoutTrailingSeparators(folder)) + L"\\";
  std::vector<std::wstring> removed;
  for (const auto& name : names) {
    ServiceHandle service(
        OpenServiceW(manager->get(), name.c_str(),
                     SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
    // Services of the system this program may not touch are none of the agent's.
    if (!service) continue;
    auto program = ServiceProgram(service.get());
    if (!program) return std::unexpected(program.error());
    if (!Lower(*program).starts_with(inside)) continue;
    // One that will not stop is deleted all the same: the control manager
    // drops it once it ends, and nothing of the agent may stay registered.
    const auto stopped = StopAndWait(service.get(), name);
    // A service already marked for deletion, perhaps by an earlier attempt, is on its way out and
    // counts as removed.
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      return LastFailure(L"delete the service " + name);
    }
    removed.push_back(L"Service " + name + L" removed" +
                      (stopped ? L"" : L", though it did not stop (" + stopped.error() + L")"));
  }
  return removed;
}

Result<bool> RunAsService() {
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // Blocks for the service's whole life: it runs ServiceMain on another thread and returns once
  // the service has reported SERVICE_STOPPED.
  if (StartServiceCtrlDispatcherW(table)) return true;
  if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
  return LastFailure(L"run as a service");
}

// Copies into an existing folder as well: files of the same name are overwritten and others stay.
// It stops at the first failure and leaves what was copied so far.
Result<> CopyFolder(const std::wstring& from, const std::wstring& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastFailure(L"create " + to);
  }
  WIN32_FIND_DATAW found;
  Handle search(FindFirstFileW(Joined(from, L"*").c_str(), &found));
  if (search.get() == INVALID_HANDLE_VALUE) return LastFailure(L"list " + from);
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring source = Joined(from, name), target = Joined(to, name);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (auto copied = CopyFolder(source, target); !copied) return copied;
    } else if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
      return LastFailure(L"copy " + source + L" to " + target);
    }
  } while (FindNextFileW(search.get(), &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) return LastFailure(L"list " + from);
  return {};
}

// A folder that does not exist is already removed, so calling this twice succeeds. Trailing
// separators are cut because RemoveTree takes the parent from this path, and DirOf("C:\Agent\")
// would give the folder itself.
Result<> RemoveFolder(const std::wstring& folder) {
  const std::wstring path = WithoutTrailingSeparators(folder);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return SystemFailure(L"look at " + path, error);
  }
  return RemoveTree(path, OwnPath(), path);
}

Result<int> EndProcesses(std::wstring_view prefix, std::wstring_view spared) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return LastFailure(L"list the processes");
  std::map<DWORD, PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes[entry.th32ProcessID] = entry;
  }
  // Collects this process and its ancestors by following parent ids through the snapshot. It ends
  // at id 0, at a parent no longer running, or at an id already seen: Windows reuses ids, so the
  // chain can loop.
  std::set<DWORD> mine;
  for (DWORD pid = GetCurrentProcessId(); pid != 0 && mine.insert(pid).second;) {
    const auto found = processes.find(pid);
    pid = found == processes.end() ? 0 : found->second.th32ParentProcessID;
  }
  int ended = 0;
  for (const auto& [pid, process] : processes) {
    const std::wstring_view name = process.szExeFile;
    if (mine.contains(pid) || !StartsWithFold(name, prefix) || EqualFold(name, spared)) continue;
    // SYNCHRONIZE is for the wait below; the right to terminate alone would not allow it.
    Handle handle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    // One that ended meanwhile is as good as ended here.
    if (!handle) continue;
    if (!TerminateProcess(handle.get(), 1)) {
      return LastFailure(L"end " + std::wstring(name) + L" (" + std::to_wstring(pid) + L")");
    }
    // Like taskkill /F, return once it has ended.
    WaitForSingleObject(handle.get(), 5000);
    ++ended;
  }
  return ended;
}

}  // namespace standin_agent
