#include "plugin/brevikmanager/folder_mark.hpp"

#include <fmt/ranges.h>

#include <map>
#include <span>
#include <system_error>
#include <vector>

#include "base/text/hex.hpp"
#include "base/text/key_value_lines.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/crypto/random.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr std::size_t kIdBytes = 16;
// Far more than a mark ever holds.
constexpr std::size_t kLargestMark = 16 * 1024;
// What the legacy set-up writes under SOFTWARE\VOVARU when it installs the
// agent (its folder, its edition, its registration), and the update does not
// before its journal is gone.
constexpr const char* kSetupValues[] = {"InstallationPath", "type", "REGID"};

using Values = std::map<std::string, std::string>;

Values SetupValuesNow() {
  Values values;
  auto key =
      platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                  platform::RegistryAccess::kQuery, platform::RegistryView::k32);
  if (!key) return values;
  for (const char* name : kSetupValues) {
    if (auto text = key->GetString(name)) {
      values[name] = *text;
    } else if (auto number = key->GetDword(name)) {
      values[name] = std::to_string(*number);
    }
  }
  return values;
}

Result<std::filesystem::path> MarkPath(const std::string& folder) {
  return platform::HostPath(winpath::Join({folder, kFolderMarkName}));
}

// The mark's text; nothing when the folder has none.
Result<std::optional<std::string>> ReadMark(const std::string& folder) {
  auto path = MarkPath(folder);
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!platform::Exists(*path, ec) && !ec) return std::optional<std::string>();
  auto text = platform::ReadWholeFile(platform::PathText(*path), kLargestMark);
  if (!text) {
    return Fail(WrapError(text.error(), "read the mark of {}: {}", folder, text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::string> NewMarkId() {
  auto bytes = crypto::RandomBytes(kIdBytes);
  if (!bytes) return Fail(bytes.error());
  return text::HexLower(
      std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
}

Result<> WriteFolderMark(const std::string& folder, std::string_view id) {
  auto path = MarkPath(folder);
  if (!path) return Fail(path.error());
  std::string text = fmt::format("mark={}\r\n", id);
  for (const auto& [name, value] : SetupValuesNow()) text += fmt::format("{}={}\r\n", name, value);
  if (auto written = platform::ReplaceFile(platform::PathText(*path), text); !written) {
    return Fail(WrapError(written.error(), "mark {}: {}", folder, written.error()));
  }
  // Until the folder's entry is on the disk, a power cut takes the mark away.
  return platform::SyncFolder(platform::PathText(path->parent_path()));
}

Result<std::optional<std::string>> NotMarkedBy(const std::string& folder, std::string_view id,
                                               bool agentFolder) {
  using Why = std::optional<std::string>;
  auto text = ReadMark(folder);
  if (!text) return Fail(text.error());
  if (!*text) return Why("it carries no mark of the update");
  Values recorded = text::ParseKeyValueLines(**text);
  const auto mark = recorded.extract("mark");
  if (mark.empty() || mark.mapped() != id) return Why("its mark is not the update's");
  if (!agentFolder) return Why();
  // A value the set-up writes that is not as it was: an agent installed since.
  const Values now = SetupValuesNow();
  std::vector<std::string> changed;
  for (const char* name : kSetupValues) {
    const auto before = recorded.find(name);
    const auto after = now.find(name);
    const bool same = before == recorded.end()
                          ? after == now.end()
                          : after != now.end() && after->second == before->second;
    if (!same) changed.emplace_back(name);
  }
  if (changed.empty()) return Why();
  return Why(fmt::format("an agent was installed into it since ({} of {} written)",
                         fmt::join(changed, ", "), utils::kVOVARUKey));
}

Result<> RemoveFolderMark(const std::string& folder, std::string_view id) {
  if (id.empty()) return {};
  auto text = ReadMark(folder);
  if (!text) return Fail(text.error());
  if (!*text || text::ParseKeyValueLines(**text)["mark"] != id) return {};
  auto path = MarkPath(folder);
  if (!path) return Fail(path.error());
  if (auto removed = platform::RemoveFile(platform::PathText(*path)); !removed) {
    return Fail(WrapError(removed.error(), "remove the mark of {}: {}", folder, removed.error()));
  }
  // A removal a power cut loses leaves a mark no journal names: nothing acts on it.
  (void)platform::SyncFolder(platform::PathText(path->parent_path()));
  return {};
}

}  // namespace fendrel::brevikmanager
