/*
 * Keeps a registry as one flat JSON object with an entry per key under its full path, so the
 * hierarchy exists only in the path text. StoredKeyPath builds such a path from a hive and a view.
 * The value and listing operations first resolve the path through FindKey to its stored spelling
 * and then look that spelling up exactly. For them a missing key is a system error, while a
 * missing value is an ordinary empty or false result.
 */
#include "platform/standin/registry_store.hpp"

#include "base/winpath/winpath.hpp"
#include "platform/system_error.hpp"

namespace fendrel::standin {
namespace {

constexpr const char* kRegistryDocument = "registry";

std::string JoinElements(const std::vector<std::string>& elements, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '\\';
    joined += elements[i];
  }
  return joined;
}

// The size test comes first so that the index stays in range and something follows the separator.
// With the parent "HKLM\SOFTWARE" (13 characters), "HKLM\SOFTWARE\A" has the separator at index 13
// and is below it; "HKLM\SOFTWAREX\A" has an X there and is not.
bool IsBelow(std::string_view stored, std::string_view parent) {
  return stored.size() > parent.size() + 1 && stored[parent.size()] == '\\' &&
         EqualFold(stored.substr(0, parent.size()), parent);
}

Result<nlohmann::ordered_json*> Table(Documents& documents) {
  return documents.Change(kRegistryDocument);
}

}  // namespace

Result<std::string> StoredKeyPath(std::string_view hive, std::string_view path, bool view32) {
  std::string root;
  if (EqualFold(hive, "HKLM") || EqualFold(hive, "HKEY_LOCAL_MACHINE")) {
    root = "HKLM";
  } else if (EqualFold(hive, "HKCU") || EqualFold(hive, "HKEY_CURRENT_USER")) {
    root = "HKCU";
  } else {
    return Fail(MakeError("unknown registry hive \"{}\": HKLM or HKCU", hive));
  }
  auto elements = winpath::Elements(path);
  // Only the machine hive is redirected, and a path that already names WOW6432Node is left alone
  // so the element is not doubled. In the 32-bit view "Software\App" becomes
  // "HKLM\Software\WOW6432Node\App".
  if (view32 && root == "HKLM" && !elements.empty() && EqualFold(elements[0], "SOFTWARE") &&
      (elements.size() < 2 || !EqualFold(elements[1], "WOW6432Node"))) {
    elements.insert(elements.begin() + 1, "WOW6432Node");
  }
  // The hive goes in last because the checks above index the path without it.
  elements.insert(elements.begin(), root);
  return JoinElements(elements, elements.size());
}

Result<std::optional<std::string>> FindKey(Documents& documents, std::string_view key) {
  auto table = documents.Read(kRegistryDocument);
  if (!table) return Fail(table.error());
  const auto elements = winpath::Elements(key);
  // CreateKey makes no entry for a root, so a lookup would miss it; the root comes back in the
  // caller's spelling.
  if (elements.size() == 1) return std::optional<std::string>(elements[0]);  // a hive root
  const auto found = FindFolded(**table, JoinElements(elements, elements.size()));
  if (found == (*table)->end()) return std::optional<std::string>();
  return std::optional<std::string>(found.key());
}

Result<std::string> CreateKey(Documents& documents, std::string_view key) {
  auto table = Table(documents);
  if (!table) return Fail(table.error());
  const auto elements = winpath::Elements(key);
  std::string stored;
  // Each level keeps the case of its first creation.
  for (std::size_t count = 2; count <= elements.size(); ++count) {
    // Builds on the parent's stored spelling, not the caller's. With "HKLM\SOFTWARE" present,
    // creating "hklm\software\App" finds the parent at count 2 and adds "HKLM\SOFTWARE\App" at
    // count 3.
    const std::string wanted =
        stored.empty() ? JoinElements(elements, count) : stored + '\\' + elements[count - 1];
    const auto found = FindFolded(**table, wanted);
    if (found != (*table)->end()) {
      stored = found.key();
    } else {
      (**table)[wanted] = nlohmann::ordered_json::object();
      stored = wanted;
    }
  }
  // Still empty only when the loop did not run, as for a lone hive root.
  return stored.empty() ? JoinElements(elements, elements.size()) : stored;
}

Result<bool> DeleteKey(Documents& documents, std::string_view key) {
  auto table = Table(documents);
  if (!table) return Fail(table.error());
  const auto elements = winpath::Elements(key);
  const std::string path = JoinElements(elements, elements.size());
  bool found = false;
  // Subkeys are separate entries of the flat table, so each one has to be matched and erased by
  // itself. Erasing invalidates the iterator, hence the loop goes on from the one erase returns.
  for (auto it = (*table)->begin(); it != (*table)->end();) {
    if (EqualFold(it.key(), path) || IsBelow(it.key(), path)) {
      found = true;
      it = (*table)->erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

Result<std::optional<RegistryValue>> GetValue(Documents& documents, std::string_view key,
                                              std::string_view name) {
  auto stored = FindKey(documents, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(platform::MakeSystemError(platform::kErrorFileNotFound));
  auto table = documents.Read(kRegistryDocument);
  if (!table) return Fail(table.error());
  const auto entry = (*table)->find(**stored);
  // FindKey accepts a hive root without consulting the table, so a key can pass it and still have
  // no entry here.
  if (entry == (*table)->end()) return std::optional<RegistryValue>();
  const auto value = FindFolded(*entry, name);
  if (value == entry->end()) return std::optional<RegistryValue>();
  // A missing type reads as empty text and missing data as JSON null, not as an error.
  return std::optional<RegistryValue>(
      RegistryValue{value->value("type", ""), value->value("data", nlohmann::ordered_json())});
}

// Does not create the key: callers run CreateKey first, or get the file-not-found error.
Result<> SetValue(Documents& documents, std::string_view key, std::string_view name,
                  const RegistryValue& value) {
  auto stored = FindKey(documents, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(platform::MakeSystemError(platform::kErrorFileNotFound));
  auto table = Table(documents);
  if (!table) return Fail(table.error());
  auto& entry = (**table)[**stored];
  const auto existing = FindFolded(entry, name);
  // An existing value keeps its first spelling: setting "imagepath" over "ImagePath" rewrites the
  // latter instead of adding a second value. The name is copied before the entry is changed.
  const std::string kept = existing != entry.end() ? existing.key() : std::string(name);
  entry[kept] = {{"type", value.type}, {"data", value.data}};
  return {};
}

Result<bool> DeleteValue(Documents& documents, std::string_view key, std::string_view name) {
  auto stored = FindKey(documents, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(platform::MakeSystemError(platform::kErrorFileNotFound));
  auto table = Table(documents);
  if (!table) return Fail(table.error());
  auto entry = (*table)->find(**stored);
  if (entry == (*table)->end()) return false;
  const auto value = FindFolded(*entry, name);
  if (value == entry->end()) return false;
  // Only the value goes; the key stays, even with no values left.
  entry->erase(value);
  return true;
}

Result<std::vector<std::string>> SubKeys(Documents& documents, std::string_view key) {
  auto stored = FindKey(documents, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(platform::MakeSystemError(platform::kErrorFileNotFound));
  auto table = documents.Read(kRegistryDocument);
  if (!table) return Fail(table.error());
  std::vector<std::string> names;
  for (auto it = (*table)->begin(); it != (*table)->end(); ++it) {
    if (!IsBelow(it.key(), **stored)) continue;
    // The table holds all depths, so a remainder with another separator is a deeper key. Below
    // "HKLM\SOFTWARE", "HKLM\SOFTWARE\A" leaves "A" and is listed, while "HKLM\SOFTWARE\A\B"
    // leaves "A\B" and is skipped.
    const std::string rest = it.key().substr((*stored)->size() + 1);
    if (rest.find('\\') == std::string::npos) names.push_back(rest);
  }
  return names;
}

Result<std::vector<std::pair<std::string, RegistryValue>>> Values(Documents& documents,
                                                                  std::string_view key) {
  auto stored = FindKey(documents, key);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(platform::MakeSystemError(platform::kErrorFileNotFound));
  auto table = documents.Read(kRegistryDocument);
  if (!table) return Fail(table.error());
  std::vector<std::pair<std::string, RegistryValue>> values;
  const auto entry = (*table)->find(**stored);
  if (entry == (*table)->end()) return values;
  // An ordered_json object iterates in insertion order, so the values come out in the order they
  // were first set.
  for (auto it = entry->begin(); it != entry->end(); ++it) {
    values.emplace_back(it.key(), RegistryValue{it->value("type", ""),
                                                it->value("data", nlohmann::ordered_json())});
  }
  return values;
}

std::string DataText(const RegistryValue& value) {
  // Text is taken directly because dump() would put it in quotes and escape its backslashes.
  if (value.data.is_string()) return value.data.get<std::string>();
  return value.data.dump();
}

}  // namespace fendrel::standin
