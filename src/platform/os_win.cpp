// Facts about Windows and the running process.

#include <ctime>

#include "platform/os.hpp"
#include "platform/win_text.hpp"

// Needs windows.h first.
#include <shellapi.h>

namespace fendrel::platform {

Result<std::string> HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return Fail(win::LastError());
  return win::Narrow(std::wstring_view(name, size));
}

std::vector<std::string> ProcessArguments() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(win::Narrow(arguments[i]));
  LocalFree(arguments);
  return out;
}

std::string ProgramPathAsInvoked() {
  auto arguments = ProcessArguments();
  return arguments.empty() ? std::string() : arguments.front();
}

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return Fail(win::LastError());
    if (length < path.size()) {
      path.resize(length);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::chrono::system_clock::time_point WallClockNow() {
  // The precise reading where the system has it (Windows 8 and later), else the
  // one every Windows has.
  using Reader = VOID(WINAPI*)(LPFILETIME);
  static const auto precise = reinterpret_cast<Reader>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME now{};
  (precise != nullptr ? precise : GetSystemTimeAsFileTime)(&now);
  return FromFileTime((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

std::chrono::minutes LocalUtcOffset(std::chrono::sys_seconds at) {
  // 64-bit times, whatever the width of time_t.
  const __time64_t seconds = at.time_since_epoch().count();
  std::tm local{};
  std::tm utc{};
  if (_localtime64_s(&local, &seconds) != 0 || _gmtime64_s(&utc, &seconds) != 0) {
    return std::chrono::minutes(0);
  }
  // The same instant read as local and as UTC time: their difference is the offset.
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return std::chrono::minutes((_mktime64(&local) - _mktime64(&utc)) / 60);
}

Result<ProductType> OsProductType() {
  // The record's size field is what tells the system to fill the extended part.
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  static_assert(sizeof(OSVERSIONINFOEXW) == 284);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return Fail(win::LastError());
#pragma GCC diagnostic pop
  return static_cast<ProductType>(info.wProductType);
}

}  // namespace fendrel::platform
