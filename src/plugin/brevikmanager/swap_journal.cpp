#include "plugin/brevikmanager/swap_journal.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr char kJournalName[] = "VOVARU.swapping";
// Far more than a journal ever holds; an endless file is no journal.
constexpr std::size_t kLargestJournal = 64 * 1024;

constexpr std::array<std::pair<SwapKind, std::string_view>, 3> kKindNames{{
    {SwapKind::kStopped, "stopped"},
    {SwapKind::kBackedUp, "backed-up"},
    {SwapKind::kFresh, "fresh"},
}};

std::string_view KindName(SwapKind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return "backed-up";
}

Result<std::string> JournalHostPath() {
  auto host = platform::HostPath(SwapJournalPath());
  if (!host) return Fail(host.error());
  return platform::PathText(*host);
}

// "key=value" lines; what is not one of them is ignored.
SwapJournal Parse(std::string_view text) {
  SwapJournal journal{.kind = SwapKind::kBackedUp};
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "kind") {
      for (const auto& [kind, name] : kKindNames) {
        if (name == value) journal.kind = kind;
      }
    } else if (key == "update") {
      journal.update = value;
    } else if (key == "step") {
      journal.step = value;
    }
  }
  return journal;
}

}  // namespace

std::string SwapJournalPath() {
  return winpath::Join({utils::LegacyParentFolder(), kJournalName});
}

Result<std::optional<SwapJournal>> ReadSwapJournal() {
  auto path = JournalHostPath();
  if (!path) return Fail(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(platform::FilePath(*path), ec) && !ec) {
    return std::optional<SwapJournal>();
  }
  auto text = platform::ReadWholeFile(*path, kLargestJournal);
  if (!text) return Fail(text.error());
  return std::optional<SwapJournal>(Parse(*text));
}

Result<> WriteSwapJournal(const SwapJournal& journal) {
  auto path = JournalHostPath();
  if (!path) return Fail(path.error());
  return platform::ReplaceFile(
      *path, fmt::format("kind={}\r\nupdate={}\r\nstep={}\r\n", KindName(journal.kind),
                         journal.update, journal.step));
}

Result<> ClearSwapJournal() {
  const std::string path = SwapJournalPath();
  if (!utils::exists(path)) return {};
  return utils::removeFile(path);
}

Result<> UndoFolderSwap(logger::Log& log, std::string_view txn, bool restoreBackup) {
  const std::string legacy = utils::VOVARUDirLocation();
  if (legacy.find("\\VOVARU") != std::string::npos) {
    // A folder that is not there is already removed.
    if (auto removed = utils::removeAll(legacy); !removed) return removed;
  }
  if (!restoreBackup) return {};
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (auto renamed = utils::renamePath(backup, legacy); !renamed) return renamed;
  log.Info(txn, "Restored {} from {}", legacy, backup);
  return {};
}

Result<bool> RecoverInterruptedSwap(logger::Log& log, std::string_view txn) {
  auto found = ReadSwapJournal();
  if (!found) {
    return Fail(WrapError(found.error(),
                          "The journal of an interrupted update {} cannot be read: {}",
                          SwapJournalPath(), found.error()));
  }
  if (!found->has_value()) return false;
  const SwapJournal& journal = **found;
  const std::string journalPath = SwapJournalPath();
  const std::string backup = utils::VOVARUBackupDirLocation();
  log.Info(txn,
           "An update of the legacy agent ({}) was cut short after the step \"{}\": undoing it",
           journal.update, journal.step);
  const auto failed = [&](const Error& cause) {
    log.Error(txn, "Reverting legacy agent to old version", "{}", cause);
    return Fail(WrapError(cause,
                          "An interrupted update of the legacy agent could not be undone: {}; "
                          "{} and the journal {} are kept for the next request",
                          cause, backup, journalPath));
  };
  // Nothing is removed unless what takes its place is there: a backup that is
  // gone was renamed back already.
  const bool restore = journal.kind == SwapKind::kBackedUp && utils::exists(backup);
  if (restore || journal.kind == SwapKind::kFresh) {
    if (auto undone = UndoFolderSwap(log, txn, restore); !undone) return failed(undone.error());
  }
  if (auto cleared = ClearSwapJournal(); !cleared) return failed(cleared.error());
  return true;
}

}  // namespace fendrel::brevikmanager
