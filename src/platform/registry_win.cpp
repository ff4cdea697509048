// The Windows registry, in the view asked for.

#include "platform/registry.hpp"

#include "platform/win_text.hpp"

namespace fendrel::platform {

// Owns the opened key. key stays null until the open or create call fills it in, so a handle
// dropped after a failed call closes nothing.
struct RegistryKey::Handle {
  HKEY key = nullptr;
  ~Handle() {
    if (key != nullptr) RegCloseKey(key);
  }
};

namespace {

HKEY Root(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Adds exactly one WOW64 flag to the rights, so the view does not depend on whether the program
// itself is 32-bit or 64-bit.
REGSAM Access(RegistryAccess access, RegistryView view) {
  REGSAM sam = view == RegistryView::k32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  switch (access) {
    case RegistryAccess::kRead:
      return sam | KEY_READ;
    case RegistryAccess::kQuery:
      // Asks for less than KEY_READ, which also covers enumerating subkeys and change
      // notifications.
      return sam | KEY_QUERY_VALUE;
    case RegistryAccess::kReadWrite:
      return sam | KEY_READ | KEY_WRITE;
  }
  return sam | KEY_READ;
}

// The raw value and its type; ERROR_FILE_NOT_FOUND when absent.
Result<std::pair<DWORD, std::wstring>> QueryValue(HKEY key, std::string_view name) {
  const std::wstring wide = win::Widen(name);
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  // The extra character leaves room for an odd byte count: 7 bytes give 7 / 2 + 1 = 4 characters,
  // or 8 bytes, where 3 characters would be too small.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  status = RegQueryValueExW(key, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                            &size);
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  // size now holds the bytes really delivered. "abc" stored with its terminator is 8 bytes, so 4
  // characters remain, the terminator among them.
  data.resize(size / sizeof(wchar_t));
  return std::pair{type, std::move(data)};
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

Result<RegistryKey> RegistryKey::Open(RegistryRoot root, std::string_view path,
                                      RegistryAccess access, RegistryView view) {
  auto handle = std::make_unique<Handle>();
  const LSTATUS status =
      RegOpenKeyExW(Root(root), win::Widen(path).c_str(), 0, Access(access, view), &handle->key);
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  return RegistryKey(std::move(handle));
}

Result<RegistryKey> RegistryKey::Create(RegistryRoot root, std::string_view path,
                                        RegistryAccess access, RegistryView view) {
  auto handle = std::make_unique<Handle>();
  const LSTATUS status =
      RegCreateKeyExW(Root(root), win::Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      Access(access, view), nullptr, &handle->key, nullptr);
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  return RegistryKey(std::move(handle));
}

// Like the other value methods, needs a key that was not closed or moved from, as handle_ is
// dereferenced directly.
Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto value = QueryValue(handle_->key, name);
  if (!value) return Fail(value.error());
  if (value->first != REG_SZ && value->first != REG_EXPAND_SZ) {
    return Fail(MakeSystemError(kErrorUnsupportedType));
  }
  // The registry stores strings as written, with no, one or several terminators. All trailing ones
  // go, while a null inside the text stays.
  std::wstring& text = value->second;
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return win::Narrow(text);
}

Result<std::uint32_t> RegistryKey::GetDword(std::string_view name) const {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status = RegQueryValueExW(handle_->key, win::Widen(name).c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(&data), &size);
  // The value is larger than four bytes, such as the 8 bytes of the string "abc", so it is
  // reported as another type and not as a buffer problem.
  if (status == ERROR_MORE_DATA) return Fail(MakeSystemError(kErrorUnsupportedType));
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  // Still needed after the size check: the string "a" with its terminator is exactly four bytes
  // and fits the buffer.
  if (type != REG_DWORD) return Fail(MakeSystemError(kErrorUnsupportedType));
  return static_cast<std::uint32_t>(data);
}

Result<> RegistryKey::SetString(std::string_view name, std::string_view value) const {
  const std::wstring wide = win::Widen(value);
  // The size is in bytes and must include the terminator: "abc" is written as (3 + 1) * 2 = 8
  // bytes. Whether writing is allowed was settled by the rights the key was opened with.
  const LSTATUS status = RegSetValueExW(handle_->key, win::Widen(name).c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(wide.c_str()),
                                        static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  return {};
}

Result<> RegistryKey::SetDword(std::string_view name, std::uint32_t value) const {
  const DWORD data = value;
  const LSTATUS status = RegSetValueExW(handle_->key, win::Widen(name).c_str(), 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (status != ERROR_SUCCESS) return Fail(MakeSystemError(static_cast<std::uint32_t>(status)));
  return {};
}

void RegistryKey::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
