#include "plugin/brevikmanager/swap_journal.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "plugin/brevikmanager/folder_mark.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;

constexpr char kJournalName[] = "VOVARU.swapping";
constexpr char kStagingSuffix[] = ".unpacking";
// Far more than a journal ever holds; an endless file is no journal.
constexpr std::size_t kLargestJournal = 64 * 1024;
// Far more than a REGID (a 64-bit decimal) ever is, far less than a journal.
constexpr std::size_t kLongestRegID = 256;

constexpr std::array<std::pair<SwapKind, std::string_view>, 3> kKindNames{{
    {SwapKind::kStopped, "stopped"},
    {SwapKind::kBackedUp, "backed-up"},
    {SwapKind::kFresh, "fresh"},
}};

std::string_view KindName(SwapKind kind) {
  for (const auto& [value, name] : kKindNames) {
    if (value == kind) return name;
  }
  return "stopped";
}

// The journal's place on the host; nothing on a drive that does not exist.
std::optional<fs::path> JournalHostPath() {
  auto host = platform::HostPath(SwapJournalPath());
  if (!host) return std::nullopt;
  return *host;
}

// The earlier release's marker: the backup's path on one line.
std::optional<std::string> MarkedBackup(std::string_view text) {
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  if (text.empty() || text.find_first_of("\r\n=") != std::string_view::npos) return std::nullopt;
  if (winpath::VolumeName(text).empty()) return std::nullopt;
  return std::string(text);
}

// "key=value" lines, every one of them known; anything else is no journal.
Result<SwapJournal> Parse(std::string_view text) {
  if (auto marked = MarkedBackup(text)) return SwapJournal{.markedBackup = std::move(marked)};
  SwapJournal journal;
  bool kind = false;
  bool owner = false;
  const auto invalid = [](std::string_view why) {
    return Fail(MakeError("it is not a journal of this plug-in ({})", why));
  };
  if (text.empty()) return invalid("it is empty");
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return invalid("a line without a value");
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "kind") {
      const auto* found = std::find_if(kKindNames.begin(), kKindNames.end(),
                                       [&](const auto& entry) { return entry.second == value; });
      if (found == kKindNames.end()) return invalid("an unknown kind");
      journal.kind = found->first;
      kind = true;
    } else if (key == "owner") {
      if (value.empty()) return invalid("no owner");
      journal.owner = value;
      owner = true;
    } else if (key == "update") {
      journal.update = value;
    } else if (key == "step") {
      journal.step = value;
    } else if (key == "old-folder") {
      journal.oldFolder = value;
    } else if (key == "staging") {
      journal.staging = value;
    } else if (key == "new-folder") {
      journal.newFolder = value;
    } else if (key == "old-regid") {
      journal.oldRegID = value;
    } else if (key == "mark") {
      journal.mark = value;
    } else {
      return invalid("an unknown line");
    }
  }
  if (!kind) return invalid("no kind");
  if (!owner) return invalid("no owner");
  return journal;
}

// A journal write cut short leaves its temporary beside the journal.
void RemoveStrayTemporaries() {
  if (auto journal = JournalHostPath()) platform::RemoveTemporariesBeside(*journal);
}

// The earlier release wrote its marker before renaming the old folder to the
// backup it names, and removed it once the update was done: the backup is
// used only when the marker names exactly this machine's.
bool NamesTheBackup(const std::string& marked) {
  return text::EqualFold(winpath::Clean(marked), winpath::Clean(utils::VOVARUBackupDirLocation()));
}

// A change whose journal says it finished has nothing to undo; its removal
// of the mark may not have happened.
Result<UndoneSwap> FinishedSwap(logger::Log& log, std::string_view txn,
                                const SwapJournal& journal) {
  if (journal.mark.empty()) return UndoneSwap{};
  if (auto unmarked = RemoveFolderMark(utils::VOVARUDirLocation(), journal.mark); !unmarked) {
    log.Error(txn, "Reverting legacy agent to old version", "{}", unmarked.error());
  }
  return UndoneSwap{};
}

Result<UndoneSwap> UndoMarkedSwap(logger::Log& log, std::string_view txn) {
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (!utils::exists(backup)) return UndoneSwap{};
  const std::string legacy = utils::VOVARUDirLocation();
  if (legacy.find("\\VOVARU") != std::string::npos) {
    if (auto removed = utils::removeAll(legacy); !removed) return Fail(removed.error());
  }
  if (auto renamed = utils::renamePath(backup, legacy); !renamed) return Fail(renamed.error());
  log.Info(txn, "Restored {} from {}", legacy, backup);
  return UndoneSwap{};
}

}  // namespace

std::optional<std::string> IdentityOf(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ec;
  if (!host || !platform::Exists(*host, ec)) return std::nullopt;
  auto identity = platform::FileIdentity(platform::PathText(*host));
  return identity ? std::optional<std::string>(*identity) : std::nullopt;
}

std::string SwapJournalPath() {
  return winpath::Join({utils::LegacyParentFolder(), kJournalName});
}

std::string StagingFolderPath() {
  return utils::VOVARUDirLocation() + kStagingSuffix;
}

Result<std::optional<SwapJournal>> ReadSwapJournal() {
  const auto host = JournalHostPath();
  std::error_code ec;
  if (!host || (!platform::Exists(*host, ec) && !ec)) return std::optional<SwapJournal>();
  auto text = platform::ReadRegularFile(platform::PathText(*host), kLargestJournal);
  // A journal that could not be looked at, then could not be opened, may
  // simply not be there: asked once more, the answer is the file system's.
  if (!text && ec && !platform::Exists(*host, ec) && !ec) return std::optional<SwapJournal>();
  if (!text) return Fail(text.error());
  auto journal = Parse(*text);
  if (!journal) return Fail(journal.error());
  return std::optional<SwapJournal>(std::move(*journal));
}

Result<> WriteSwapJournal(const SwapJournal& journal) {
  auto path = platform::HostPath(SwapJournalPath());
  if (!path) return Fail(path.error());
  std::string text =
      fmt::format("kind={}\r\nupdate={}\r\nowner={}\r\nstep={}\r\n", KindName(journal.kind),
                  journal.update, journal.owner, journal.step);
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"old-folder", journal.oldFolder},
        {"staging", journal.staging},
        {"new-folder", journal.newFolder},
        {"old-regid", journal.oldRegID},
        {"mark", journal.mark}}) {
    if (!value.empty()) text += fmt::format("{}={}\r\n", key, value);
  }
  return platform::ReplaceFile(platform::PathText(*path), text);
}

Result<> ClearSwapJournal() {
  const std::string path = SwapJournalPath();
  if (!utils::exists(path)) return {};
  if (auto removed = utils::removeFile(path); !removed) return removed;
  // Until the folder's entry is on the disk, a power cut brings it back.
  if (auto host = platform::HostPath(path)) {
    (void)platform::SyncFolder(platform::PathText(host->parent_path()));
  }
  return {};
}

Result<> RecordOldRegID(std::string_view regID) {
  if (regID.size() > kLongestRegID || regID.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(MakeError("\"{}\" is no REGID to keep in the journal",
                          regID.substr(0, std::min(regID.size(), kLongestRegID))));
  }
  auto found = ReadSwapJournal();
  if (!found) return Fail(found.error());
  if (!found->has_value() || (*found)->owner != platform::CurrentProcessIdentity()) {
    return Fail(MakeError("this run keeps no journal {} open", SwapJournalPath()));
  }
  SwapJournal journal = std::move(**found);
  journal.oldRegID = regID;
  return WriteSwapJournal(journal);
}

Error UpdateUnderWay(const SwapJournal& journal) {
  return MakeError("an update of the legacy agent by request {} is under way ({}, step \"{}\")",
                   journal.update, SwapJournalPath(), journal.step);
}

namespace {

// Whether the folder at `path` is there and is the one `recorded` names.
bool IsRecorded(const std::string& path, const std::string& recorded) {
  const auto identity = IdentityOf(path);
  return identity && !recorded.empty() && *identity == recorded;
}

// Of a folder whose identity is on record: nothing when it is provably the
// change's, else why not. An earlier release's journal has no mark: the
// identity is all it can prove.
Result<std::optional<std::string>> Unproven(const std::string& folder, const SwapJournal& journal,
                                            bool agentFolder) {
  if (journal.mark.empty()) return std::optional<std::string>();
  return NotMarkedBy(folder, journal.mark, agentFolder);
}

}  // namespace

Result<UndoneSwap> UndoSwap(logger::Log& log, std::string_view txn, const SwapJournal& journal,
                            const QuietAgent& quiet) {
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  const std::string staging = StagingFolderPath();
  UndoneSwap undone;
  bool quieted = false;
  const auto remove = [&](const std::string& folder) -> Result<> {
    auto removed = utils::removeAll(folder);
    if (removed || quieted || !quiet) return removed;
    log.Info(txn, "{} cannot be removed yet ({}): stopping the legacy agent first", folder,
             removed.error());
    quiet();
    quieted = true;
    return utils::removeAll(folder);
  };
  if (IsRecorded(staging, journal.staging)) {
    auto unproven = Unproven(staging, journal, false);
    if (!unproven) return Fail(unproven.error());
    if (*unproven) {
      log.Info(txn, "{} is kept: {}", staging, **unproven);
    } else if (auto removed = remove(staging); !removed) {
      return Fail(removed.error());
    }
  }
  if (journal.kind == SwapKind::kStopped) return undone;
  // The new folder goes only when it is this change's (and named \VOVARU, so
  // that no other folder is ever taken for it).
  const bool made = IsRecorded(legacy, journal.newFolder);
  if (made && legacy.find("\\VOVARU") != std::string::npos) {
    auto unproven = Unproven(legacy, journal, true);
    if (!unproven) return Fail(unproven.error());
    if (*unproven) {
      undone.keptAgent = std::move(**unproven);
    } else if (auto removed = remove(legacy); !removed) {
      return Fail(removed.error());
    }
  } else if (!made && !journal.newFolder.empty() && utils::exists(legacy) &&
             !IsRecorded(legacy, journal.oldFolder)) {
    undone.keptAgent = "it is not the folder the update made";
  }
  if (!undone.keptAgent.empty()) {
    log.Info(txn, "{} is kept: {}", legacy, undone.keptAgent);
    // The agent there now is not the change's: a mark of the change would
    // only mislead.
    if (auto unmarked = RemoveFolderMark(legacy, journal.mark); !unmarked) {
      log.Error(txn, "Reverting legacy agent to old version", "{}", unmarked.error());
    }
  }
  if (journal.kind != SwapKind::kBackedUp || !IsRecorded(backup, journal.oldFolder)) return undone;
  if (utils::exists(legacy)) {
    // An agent this change did not make holds the place: it stays, and the
    // old one stays its backup.
    log.Info(txn, "{} is not this update's: it is kept, and {} stays its backup", legacy, backup);
    return undone;
  }
  if (auto renamed = utils::renamePath(backup, legacy); !renamed) return Fail(renamed.error());
  log.Info(txn, "Restored {} from {}", legacy, backup);
  return undone;
}

namespace {

// Undoes the change of a journal whose owner is gone, the agent quieted first
// where a folder may go: nothing is removed under a running agent.
Result<UndoneSwap> UndoCutShort(logger::Log& log, std::string_view txn, const SwapJournal& journal,
                                const QuietAgent& quiet) {
  log.Info(txn,
           "An update of the legacy agent ({}) was cut short after the step \"{}\": undoing it",
           journal.update, journal.step);
  const bool finished = journal.step == model::step::kFinished;
  if (journal.markedBackup || (journal.kind != SwapKind::kStopped && !finished)) quiet();
  auto undone = journal.markedBackup ? UndoMarkedSwap(log, txn)
                : finished           ? FinishedSwap(log, txn, journal)
                                     : UndoSwap(log, txn, journal, {});
  // The settings file an update sets aside beside the folders while it
  // renames them (the backup keeps its own copy): the cut-short run's goes.
  if (undone) {
    const std::string aside = winpath::Join({utils::LegacyParentFolder(), kSettingsFileName});
    if (utils::exists(aside)) {
      if (auto removed = utils::removeFile(aside); !removed) {
        log.Error(txn, "Reverting legacy agent to old version", "{}", removed.error());
      }
    }
  }
  return undone;
}

}  // namespace

Result<bool> RecoverInterruptedSwap(logger::Log& log, std::string_view txn, const QuietAgent& quiet,
                                    const ResumeAgent& resume) {
  const std::string journalPath = SwapJournalPath();
  auto found = ReadSwapJournal();
  if (!found) {
    return Fail(WrapError(found.error(),
                          "The journal of an interrupted update {} cannot be read: {}; nothing "
                          "of the legacy agent was touched",
                          journalPath, found.error()));
  }
  if (!found->has_value()) {
    RemoveStrayTemporaries();
    return false;
  }
  const SwapJournal& journal = **found;
  if (journal.markedBackup && !NamesTheBackup(*journal.markedBackup)) {
    return Fail(MakeError(
        "The journal of an interrupted update {} names {}, which is not the backup {} of the "
        "legacy folder; nothing of the legacy agent was touched",
        journalPath, *journal.markedBackup, utils::VOVARUBackupDirLocation()));
  }
  if (!journal.markedBackup && platform::ProcessIdentityRunning(journal.owner)) {
    return Fail(UpdateUnderWay(journal));
  }
  const std::string backup = utils::VOVARUBackupDirLocation();
  auto undone = UndoCutShort(log, txn, journal, quiet);
  if (!undone) {
    log.Error(txn, "Reverting legacy agent to old version", "{}", undone.error());
    return Fail(WrapError(undone.error(),
                          "An interrupted update of the legacy agent could not be undone: {}; "
                          "{} and the journal {} are kept for the next request",
                          undone.error(), backup, journalPath));
  }
  // The change is undone: the agent runs again, whatever becomes of the journal.
  if (auto resumed = resume ? resume(journal) : Result<>(); !resumed) {
    log.Error(txn, "Reverting legacy agent to old version", "{}", resumed.error());
    return Fail(WrapError(resumed.error(),
                          "An interrupted update of the legacy agent was undone, but {}; the "
                          "journal {} is kept for the next request",
                          resumed.error(), journalPath));
  }
  if (auto cleared = ClearSwapJournal(); !cleared) {
    log.Error(txn, "Reverting legacy agent to old version", "{}", cleared.error());
    return Fail(WrapError(cleared.error(),
                          "An interrupted update of the legacy agent was undone, but its journal "
                          "{} cannot be removed: {}",
                          journalPath, cleared.error()));
  }
  if (!undone->keptAgent.empty()) {
    log.Info(txn, "The journal {} of the update ({}) is removed with nothing undone in {}: {}",
             journalPath, journal.update, utils::VOVARUDirLocation(), undone->keptAgent);
  }
  // Its owner is gone: so are the journal writes it had under way.
  RemoveStrayTemporaries();
  return true;
}

}  // namespace fendrel::brevikmanager
