#pragma once

// The stand-in machine's registry (document "registry"): a flat table from the
// full key path ("HKLM\SOFTWARE\WOW6432Node\VOVARU") to the key's values. Key
// and value names are matched without letter case and keep the case they were
// created with; a key's parents always exist. Each operation works inside a
// locked session of the machine (`Documents`), so several can form one change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/machine.hpp"

namespace fendrel::standin {

// A registry value: its type name ("REG_SZ", "REG_EXPAND_SZ", "REG_DWORD",
// "REG_QWORD") and its data (text for the string types, a number otherwise).
struct RegistryValue {
  std::string type;
  nlohmann::ordered_json data;
};

// The stored form of a key: "HKLM" or "HKCU", then the path. In the 32-bit
// view HKLM\SOFTWARE\... lives under HKLM\SOFTWARE\WOW6432Node\..., as a 32-bit
// program sees it on 64-bit Windows. Empty elements are dropped.
Result<std::string> StoredKeyPath(std::string_view hive, std::string_view path, bool view32);

// The key as stored (with its kept case), or nullopt when it does not exist.
Result<std::optional<std::string>> FindKey(Documents& documents, std::string_view key);
// Creates the key and its parents; gives the stored name.
Result<std::string> CreateKey(Documents& documents, std::string_view key);
// Removes the key with everything below it; false when it did not exist.
Result<bool> DeleteKey(Documents& documents, std::string_view key);

// The value, nullopt when the key has no such value; error 2 (file not found)
// when the key does not exist.
Result<std::optional<RegistryValue>> GetValue(Documents& documents, std::string_view key,
                                              std::string_view name);
Result<> SetValue(Documents& documents, std::string_view key, std::string_view name,
                  const RegistryValue& value);
// False when the value did not exist.
Result<bool> DeleteValue(Documents& documents, std::string_view key, std::string_view name);

// The direct subkeys' names and the values of an existing key.
Result<std::vector<std::string>> SubKeys(Documents& documents, std::string_view key);
Result<std::vector<std::pair<std::string, RegistryValue>>> Values(Documents& documents,
                                                                  std::string_view key);

// A value as a command line shows it: the text, or the number in decimal.
std::string DataText(const RegistryValue& value);

}  // namespace fendrel::standin
