/*
 * Builds text ids for processes and files that can be compared later. A process id number alone
 * can be reused once its process ends, so the identity pairs it with the creation time, and
 * ProcessIdentityRunning takes that pair apart again and checks both halves against the live
 * process. Files are identified by volume and file index, so two paths to one file give the same
 * text.
 */
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/identity.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {
namespace {

std::uint64_t Ticks(const FILETIME& time) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The creation time of the process `handle` in 100 ns ticks; 0 when unknown.
std::uint64_t CreationTime(HANDLE handle) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(handle, &created, &exited, &kernel, &user)) return 0;
  return Ticks(created);
}

// Succeeds only when the whole text is one number in the range of Number: "12x", " 12" and the
// empty text all fail, as does 4294967296 for a DWORD.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::string CurrentProcessIdentity() {
  return std::to_string(GetCurrentProcessId()) + ":" +
         std::to_string(CreationTime(GetCurrentProcess()));
}

bool ProcessIdentityRunning(std::string_view identity) {
  const auto colon = identity.find(':');
  DWORD pid = 0;
  std::uint64_t created = 0;
  // The colon test must come first: with npos, colon + 1 wraps to 0 and the second parse would
  // read the whole text.
  if (colon == std::string_view::npos || !ParseNumber(identity.substr(0, colon), pid) ||
      !ParseNumber(identity.substr(colon + 1), created) || pid == 0) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // A process there that may not be asked about is left alone.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  // Opening the process does not prove it runs, because an ended process can still be opened while
  // someone holds a handle to it. The creation time then rules out a later process that got the
  // same number.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                       CreationTime(process) == created;
  CloseHandle(process);
  return running;
}

// Goes by the number alone, so a later process that reused `pid` counts as running;
// ProcessIdentityRunning tells the two apart.
bool ProcessIdRunning(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

Result<std::string> FileIdentity(const std::string& path) {
  // A folder opens only with backup semantics; reading attributes needs no
  // access that another process could deny.
  HANDLE handle = CreateFileW(win::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Error error = win::LastError();
    return Fail(WrapError(error, "open {}: {}", path, error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    // Read before CloseHandle, which may replace the thread's last error.
    const Error error = win::LastError();
    CloseHandle(handle);
    return Fail(WrapError(error, "identity of {}: {}", path, error));
  }
  CloseHandle(handle);
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  // The index is unique only within its volume, hence the serial number in front.
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

}  // namespace fendrel::platform
