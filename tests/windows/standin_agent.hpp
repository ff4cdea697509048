#pragma once

// The Windows stand-in legacy agent is one program that acts as whichever of
// the agent's programs its file name says (standin_agent.cpp). These are the
// system facilities its roles share (standin_agent_system.cpp): plain Win32,
// errors as values holding the text to print.

#include <windows.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_text.hpp"  // UTF-8 to and from Windows' UTF-16

namespace standin_agent {

template <typename T = void>
using Result = std::expected<T, std::wstring>;

// "what: the system's words for `code`", as a failed result.
std::unexpected<std::wstring> SystemFailure(std::wstring_view what, DWORD code);
// The same for the Win32 call that just failed.
std::unexpected<std::wstring> LastFailure(std::wstring_view what);

std::wstring Lower(std::wstring_view text);
bool EqualFold(std::wstring_view a, std::wstring_view b);
bool StartsWithFold(std::wstring_view text, std::wstring_view prefix);
// One line on standard output, in UTF-8 (when there is one).
void Print(std::wstring_view line);

// This program's own path, and the parts of Windows paths.
std::wstring OwnPath();
std::wstring DirOf(std::wstring_view path);
std::wstring BaseOf(std::wstring_view path);

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<HKEY__, KeyCloser>;

// A key of HKLM in the view `view` (KEY_WOW64_32KEY or KEY_WOW64_64KEY);
// nullptr from OpenKey when it does not exist.
Result<Key> CreateKey(const std::wstring& path, REGSAM view);
Result<Key> OpenKey(const std::wstring& path, REGSAM access, REGSAM view);
// A value's text; nullopt when the value is missing or holds no text.
std::optional<std::wstring> ReadText(HKEY key, const wchar_t* name);
bool HasValue(HKEY key, const wchar_t* name);
Result<> WriteText(HKEY key, const wchar_t* name, const std::wstring& text);
// Deletes the key with everything below it; a missing key is already deleted.
Result<> DeleteKeyTree(const std::wstring& path, REGSAM view);

// Installs `program` as the service `name` (its own process, started
// automatically), or points an installed service at it; `start` starts it.
Result<> InstallService(const std::wstring& name, const std::wstring& program, bool start);
// Stops and deletes each service whose program lies in `folder`; a line on
// each.
Result<std::vector<std::wstring>> RemoveServicesIn(const std::wstring& folder);
// Runs as the service the service control manager started, until it is told
// to stop; false at once when no service control manager started this process.
Result<bool> RunAsService();

// Copies the folder's files and folders into `to`, made as needed.
Result<> CopyFolder(const std::wstring& from, const std::wstring& to);
// Removes the folder and everything in it. The running program may be in it.
Result<> RemoveFolder(const std::wstring& folder);

// Ends every process whose file name starts with `prefix` (letter case
// ignored), except this one, those that started it and those named `spared`,
// and waits until each has ended. The number ended.
Result<int> EndProcesses(std::wstring_view prefix, std::wstring_view spared);

}  // namespace standin_agent
