// The Windows stand-in of the legacy agent's libraries (PexoShell.dll): what
// regsvr32 asks of one. Registering records the library's path under
// HKLM\SOFTWARE\StandIn\RegisteredDlls (64-bit view), as the Linux stand-in
// regsvr32 does on the stand-in machine; unregistering removes it.

#include <windows.h>

#include <string>

namespace {

HMODULE library = nullptr;

std::wstring LibraryPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(library, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

HRESULT Record(bool registered) {
  const std::wstring path = LibraryPath();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\StandIn\\RegisteredDlls", 0,
                                   nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  if (registered) {
    const std::wstring text = L"registered";
    status =
        RegSetValueExW(key, path.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteValueW(key, path.c_str());
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) library = instance;
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
  return Record(true);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return Record(false);
}
