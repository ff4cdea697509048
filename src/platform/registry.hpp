#pragma once

// The Windows registry: keys under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER,
// opened in an explicit 32-bit or 64-bit view, and their string and number
// values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// The view of the registry: a 32-bit program on 64-bit Windows sees
// HKLM\SOFTWARE\... of the 32-bit view.
enum class RegistryView { k32, k64 };

// kRead may read values and enumerate; kQuery may only read values;
// kReadWrite may also write them.
enum class RegistryAccess { kRead, kQuery, kReadWrite };

class RegistryKey {
 public:
  // An existing key; ERROR_FILE_NOT_FOUND (2) when it does not exist.
  static Result<RegistryKey> Open(RegistryRoot root, std::string_view path, RegistryAccess access,
                                  RegistryView view);
  // The key, made with its missing parents when it does not exist yet.
  static Result<RegistryKey> Create(RegistryRoot root, std::string_view path, RegistryAccess access,
                                    RegistryView view);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

  // A REG_SZ or REG_EXPAND_SZ value as stored (no variables expanded).
  // ERROR_FILE_NOT_FOUND (2) when the value is absent, ERROR_UNSUPPORTED_TYPE
  // (1630) when it has another type.
  Result<std::string> GetString(std::string_view name) const;
  // A REG_DWORD value, with the same errors.
  Result<std::uint32_t> GetDword(std::string_view name) const;
  Result<> SetString(std::string_view name, std::string_view value) const;
  Result<> SetDword(std::string_view name, std::uint32_t value) const;
  // Releases the key; also done on destruction.
  void Close();

  struct Handle;

 private:
  explicit RegistryKey(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace fendrel::platform
