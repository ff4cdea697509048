#include "plugin/brevikmanager/folder_swap.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "common/ini/ini.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "platform/sleep.hpp"
#include "plugin/brevikmanager/folder_mark.hpp"
#include "plugin/brevikmanager/package_check.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/legacy_settings.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/unzip.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;

constexpr auto kSettingsPause = std::chrono::seconds(2);

std::string SettingsFileIn(const std::string& folder) {
  return winpath::Join({folder, kSettingsFileName});
}

// Removes a file; nothing there is success.
Result<> Remove(const std::string& path) {
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  std::error_code ec;
  platform::Remove(*host, ec);
  if (ec) return Fail(MakeError("remove {}: {}", path, ec.message()));
  return {};
}

Result<> RemoveParentSettings(const std::string& parentSettings) {
  if (auto removed = Remove(parentSettings); !removed) {
    return Fail(MakeError("Failed to remove pexomobile ini file err: {}", removed.error()));
  }
  return {};
}

// The legacy folder's settings file copied to its parent folder (one there
// before goes first), from where the backup gets it once renamed.
Result<> SetSettingsAside(const std::string& legacy, const std::string& parentSettings) {
  if (utils::exists(parentSettings)) {
    if (auto removed = RemoveParentSettings(parentSettings); !removed) return removed;
  }
  if (const std::string settings = SettingsFileIn(legacy); utils::exists(settings)) {
    if (auto copied = utils::CopyFile(settings, parentSettings); !copied) {
      return Fail(
          MakeError("Failed to copy pexomobile ini file from pexood folder: {} ", copied.error()));
    }
  }
  return {};
}

}  // namespace

Result<> FolderSwap::Record(SwapKind kind, std::string_view step) {
  SwapJournal journal = journal_;
  journal.kind = kind;
  journal.step = step;
  if (auto written = WriteSwapJournal(journal); !written) {
    return Fail(WrapError(written.error(), "write the update's journal {}: {}", SwapJournalPath(),
                          written.error()));
  }
  journal_ = std::move(journal);
  journalOpen_ = true;
  return {};
}

Result<> FolderSwap::Begin(std::string_view txn) {
  auto earlier = ReadSwapJournal();
  if (!earlier) return Fail(earlier.error());
  // A change this process finished, whose journal could not be removed, is
  // no change to wait for or undo.
  if (earlier->has_value() && (*earlier)->step == model::step::kFinished &&
      (*earlier)->owner == platform::CurrentProcessIdentity()) {
    earlier->reset();
  }
  if (earlier->has_value()) {
    const SwapJournal& found = **earlier;
    if (!found.markedBackup && platform::ProcessIdentityRunning(found.owner)) {
      return Fail(UpdateUnderWay(found));
    }
    return Fail(MakeError("an earlier update of the legacy agent is still to be undone ({})",
                          SwapJournalPath()));
  }
  journal_.update = txn;
  journal_.owner = platform::CurrentProcessIdentity();
  return Record(SwapKind::kStopped, model::step::kStopping);
}

void FolderSwap::Reached(std::string_view step) {
  // Only the step's name changes: what to undo is already on record.
  if (journalOpen_) (void)Record(journal_.kind, step);
}

Result<> FolderSwap::renameVOVARU(std::string_view txn) {
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (!utils::exists(legacy)) {
    // Whatever the package makes is all there will be.
    if (auto recorded = Record(SwapKind::kFresh, model::step::kRenamed); !recorded) {
      return Fail(MakeError("Failed to rename pexood: {} ", recorded.error()));
    }
    state_ = State::kUnpacked;
    return {};
  }
  // A legacy folder outside a VOVARU folder has no backup of its own: renaming
  // it onto itself would first remove the only copy.
  if (text::EqualFold(winpath::Clean(legacy), winpath::Clean(backup))) {
    return Fail(MakeError(
        "Failed to rename pexood: the legacy folder {} and its backup are the same folder",
        legacy));
  }
  log_.Info(txn, "Started renaming pexood");
  if (utils::exists(backup)) {
    if (auto removed = utils::removeAll(backup); !removed) {
      return Fail(MakeError("Failed to remove pexood backup: {} ", removed.error()));
    }
    log_.Debug(txn, " Vovaru backup removed");
  }
  const std::string parentSettings = SettingsFileIn(utils::LegacyParentFolder());
  if (auto aside = SetSettingsAside(legacy, parentSettings); !aside) return aside;
  // On record before the rename, by the folder's identity, which the rename
  // keeps: a run cut short from here on is undone from the backup, and only
  // from this one. Until the rename succeeds there is none, and nothing to undo.
  const auto old = IdentityOf(legacy);
  if (!old) {
    return Fail(MakeError("Failed to rename pexood: the identity of {} cannot be read ", legacy));
  }
  journal_.oldFolder = *old;
  if (auto recorded = Record(SwapKind::kBackedUp, model::step::kRenaming); !recorded) {
    return Fail(MakeError("Failed to rename pexood: {} ", recorded.error()));
  }
  if (auto renamed = utils::renamePath(legacy, backup); !renamed) {
    return Fail(MakeError("Failed to rename pexood: {} ", renamed.error()));
  }
  state_ = State::kRenamed;
  if (!utils::exists(parentSettings)) return {};
  if (auto copied = utils::CopyFile(parentSettings, SettingsFileIn(backup)); !copied) {
    return Fail(
        MakeError("Failed to copy pexomobile ini file to backup folder: {} ", copied.error()));
  }
  return RemoveParentSettings(parentSettings);
}

Result<> FolderSwap::unzipVOVARU(std::string_view txn, const std::string& talvoraDir,
                                 const std::string& packageFile, std::uint64_t maxBytes) {
  const std::string parent = utils::LegacyParentFolder();
  log_.Info(txn, "Started Unzipping 1.0 setup into {} folder", parent);
  const std::string setup = winpath::Join({talvoraDir, config_.BrevikSetupDir});
  const std::string legacy = utils::VOVARUDirLocation();
  // The package is the agent's folder: nothing of it may land beside it.
  const std::string folderName = winpath::Base(legacy);
  // Unpacked aside and put in place whole: a VOVARU is never half written,
  // and what an unpacking cut short leaves is provably this update's.
  const std::string staging = StagingFolderPath();
  const std::string unpacked = winpath::Join({staging, folderName});
  if (auto made = MakeStagingFolder(staging); !made) {
    return Fail(MakeError("Failed to unzip  {} file :{} ", packageFile, made.error()));
  }
  // The copy that was checked, not the file in the set-up folder.
  auto checked = CheckedPackagePath();
  if (!checked) {
    return Fail(MakeError("Failed to unzip  {} file :{} ", packageFile, checked.error()));
  }
  if (const auto cap = static_cast<std::uint64_t>(config_.MaxUnpackedSizeMiB);
      config_.MaxUnpackedSizeMiB > 0 && cap <= (UINT64_MAX >> 20)) {
    maxBytes = std::min(maxBytes, cap << 20);
  }
  if (auto unzipped = utils::Unzip(txn, *checked, staging, folderName,
                                   utils::EntryCapOf(config_.MaxPackageEntries), maxBytes);
      !unzipped) {
    return Fail(MakeError("Failed to unzip  {} file :{} ", packageFile, unzipped.error()));
  }
  log_.Debug(txn, "Started copying pexomobile");
  const std::string backup = utils::VOVARUBackupDirLocation();
  std::string source = SettingsFileIn(setup);
  if (MadeBackup() && utils::exists(SettingsFileIn(backup))) {
    log_.Debug(txn, "Copying PexoMobile ini from VOVARUBKP");
    source = SettingsFileIn(backup);
  }
  if (auto copied = utils::CopyFile(source, SettingsFileIn(unpacked)); !copied) return copied;
  return PutInPlace(staging, unpacked, legacy);
}

Result<> FolderSwap::MakeStagingFolder(const std::string& staging) {
  // One an earlier attempt of this update left is thrown away; the name is
  // this plug-in's own.
  if (auto removed = utils::removeAll(staging); !removed) return removed;
  if (auto made = utils::createIfNotExists(staging, 0777); !made) return made;
  const auto identity = IdentityOf(staging);
  if (!identity) return Fail(MakeError("the identity of {} cannot be read", staging));
  // Its first file, before the journal names the folder: a folder that
  // merely takes its place (and its identity) later is never taken for it.
  auto mark = NewMarkId();
  Result<> marked = mark ? WriteFolderMark(staging, *mark) : Result<>(Fail(mark.error()));
  if (!marked) {
    // Not on record, so no revert would find it.
    (void)utils::removeAll(staging);
    return marked;
  }
  journal_.staging = *identity;
  journal_.mark = *mark;
  journal_.newFolder.clear();
  return Record(journal_.kind, model::step::kUnpacking);
}

Result<> FolderSwap::PutInPlace(const std::string& staging, const std::string& unpacked,
                                const std::string& legacy) {
  auto host = platform::HostPath(staging);
  if (!host) return Fail(host.error());
  // The package's folder becomes the update's: marked before the journal
  // names it (over any file of that name the package brought).
  if (auto marked = WriteFolderMark(unpacked, journal_.mark); !marked) return marked;
  // On the disk before the journal says the folder is complete.
  if (auto synced = platform::SyncTree(platform::PathText(*host)); !synced) return synced;
  const auto identity = IdentityOf(unpacked);
  if (!identity) return Fail(MakeError("the package made no folder {}", unpacked));
  journal_.newFolder = *identity;
  if (auto recorded = Record(journal_.kind, model::step::kPuttingInPlace); !recorded)
    return recorded;
  if (utils::exists(legacy)) {
    return Fail(MakeError("{} appeared while the package was unpacked", legacy));
  }
  if (auto renamed = utils::renamePath(unpacked, legacy); !renamed) return renamed;
  if (auto parent = platform::HostPath(utils::LegacyParentFolder())) {
    (void)platform::SyncFolder(platform::PathText(*parent));
  }
  // The agent's folder is in place and whole: the staging folder, empty now,
  // is only left over, and goes when the change is finished if not now.
  if (auto removed = utils::removeAll(staging); !removed) {
    log_.Error(journal_.update, "Started Unzipping 1.0 setup", "{}", removed.error());
  }
  return {};
}

Result<> FolderSwap::moveVOVARUBKPFilesFolders(std::string_view txn) {
  if (!MadeBackup()) return {};  // an earlier update's backup is no source
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string backup = utils::VOVARUBackupDirLocation();
  for (const std::string& name : config_.MoveVOVARUBKPFilesFolders) {
    const std::string source = backup + "\\" + name;
    const std::string destination = legacy + "\\" + name;
    auto host = platform::HostPath(source);
    std::error_code ec;
    const fs::file_status status = host ? platform::Status(*host, ec) : fs::file_status{};
    // Only a name the backup lacks is skipped: one that cannot be looked at
    // may hold the agent's state, and the update is not done without it.
    if (host && ec && ec != std::errc::no_such_file_or_directory) {
      log_.Error(txn, "Unable to find directory/file to move",
                 "The file or directory is  {} and the error is {}", source, ec.message());
      return Fail(
          MakeError("Unable to find directory/file to move, The file or directory is  {} "
                    "and the error is {}",
                    source, ec.message()));
    }
    if (!host || ec || !fs::exists(status)) {
      const std::string why = !host ? host.error().Text()
                              : ec  ? ec.message()
                                    : "no such file or directory";
      log_.Error(txn, "Unable to find directory/file to move",
                 "The file or directory is  {} and the error is {}", source, why);
      continue;
    }
    if (fs::is_directory(status)) {
      // The new package may not have the folder at all.
      auto copied = utils::createIfNotExists(destination, 0755);
      if (copied) copied = utils::copyDirectory(source, destination);
      if (!copied) {
        log_.Error(txn, "Unable to copy directory",
                   "Source directory is  {}, destination directory is {}, error is, {} ", source,
                   destination, copied.error());
        return Fail(MakeError(
            "Unable to copy directory, Source directory is  {}, destination directory is {}, "
            "error is, {} ",
            source, destination, copied.error()));
      }
    } else if (fs::is_regular_file(status)) {
      if (auto copied = utils::CopyFile(source, destination); !copied) {
        log_.Error(txn, "Unable to copy file",
                   "Source file is  {}, destination file is {}, error is, {} ", source, destination,
                   copied.error());
        return Fail(MakeError(
            "Unable to copy file, Source file is  {}, destination file is {}, error is, {} ",
            source, destination, copied.error()));
      }
    }
  }
  return {};
}

Result<> FolderSwap::Finish() {
  // Durably done first: a removal that a power cut loses must not bring back
  // a journal that would undo the finished change. A disk too full for that
  // record still lets the journal go.
  if (journalOpen_) {
    // A staging folder whose removal failed after its content went in place.
    if (const std::string staging = StagingFolderPath();
        !journal_.staging.empty() && IdentityOf(staging) == journal_.staging) {
      if (auto removed = utils::removeAll(staging); !removed) {
        log_.Error(journal_.update, "Reverting legacy agent to old version", "{}", removed.error());
      }
    }
    if (auto recorded = Record(journal_.kind, model::step::kFinished); !recorded) {
      log_.Error(journal_.update, "Reverting legacy agent to old version", "{}", recorded.error());
    }
    // Last, once nothing undoes the folder any more: a finished folder
    // carries no mark. Killed before, the finished journal's recovery removes it.
    if (!journal_.mark.empty()) {
      if (auto unmarked = RemoveFolderMark(utils::VOVARUDirLocation(), journal_.mark); !unmarked) {
        return unmarked;
      }
      markRemoved_ = true;
    }
  }
  if (auto cleared = ClearSwapJournal(); !cleared) {
    return Fail(WrapError(cleared.error(), "remove the update's journal {}: {}", SwapJournalPath(),
                          cleared.error()));
  }
  journalOpen_ = false;
  return {};
}

Result<> FolderSwap::Revert(std::string_view txn) {
  if (state_ == State::kNone) return {};
  if (markRemoved_) Remark(txn);
  // Back on record first, so that a revert cut short is finished by the next
  // request; when even that cannot be written (a full disk), the journal on
  // disk already says what to undo, and undoing needs no space.
  if (auto recorded = Record(journal_.kind, model::step::kReverting); !recorded) {
    log_.Error(txn, "Reverting legacy agent to old version", "{}; reverting all the same",
               recorded.error());
  }
  if (auto undone =
          UndoSwap(log_, txn, journal_, [&] { stopKillServicesAndProcessess(config_, log_, txn); });
      !undone) {
    return Fail(undone.error());
  }
  state_ = State::kNone;
  if (auto finished = Finish(); !finished) {
    return Fail(WrapError(finished.error(), "the folders were reverted, but {}", finished.error()));
  }
  return {};
}

void FolderSwap::Remark(std::string_view txn) {
  markRemoved_ = false;
  const std::string legacy = utils::VOVARUDirLocation();
  if (journal_.newFolder.empty() || IdentityOf(legacy) != journal_.newFolder) return;
  // The registration since wrote what a set-up writes: the mark records it
  // as it is now.
  if (auto marked = WriteFolderMark(legacy, journal_.mark); !marked) {
    log_.Error(txn, "Reverting legacy agent to old version",
               "{}; the folder is proven by its identity alone", marked.error());
    journal_.mark.clear();
  }
}

void FolderSwap::Close(std::string_view txn) {
  if (!journalOpen_ || state_ != State::kNone) return;
  if (auto finished = Finish(); !finished) {
    log_.Error(txn, "Reverting legacy agent to old version", "{}", finished.error());
  }
}

void RenameManagerFolder(logger::Log& log, std::string_view txn) {
  const std::string legacy = utils::VOVARUDirLocation();
  const std::string from = legacy + "\\DM2.0";
  const std::string to = legacy + "\\DMbkp";
  // Like Windows, never over something already there.
  Result<> renamed = utils::exists(to) ? Fail(MakeError("rename {} {}: Cannot create a file when "
                                                        "that file already exists.",
                                                        from, to))
                                       : utils::renamePath(from, to);
  if (!renamed) {
    log.Info(txn, "Failed to rename corinManager with Path: {} and error  {}", from,
             renamed.error());
  }
}

void RefreshSetupSettings(const std::string& talvoraDir, const std::string& setupDir) {
  const std::string folder = winpath::Join({talvoraDir, setupDir});
  const std::string settings = SettingsFileIn(folder);
  if (!utils::exists(settings)) {
    if (auto host = platform::HostPath(folder)) {
      std::error_code ignored;
      platform::CreateFolder(*host, ignored);
    }
  }
  if (!utils::CopyFile(SettingsFileIn(utils::VOVARUDirLocation()), settings)) return;
  auto file = ini::File::Load(settings);
  if (!file) return;
  for (const char* key : {"DCRegId", "RegisterID", "MachineName"}) {
    file->Set(utils::kMachineInfoSection, key, "");
  }
  (void)file->Save(settings, ini::Layout::kAligned);
  platform::Sleep(kSettingsPause);
}

}  // namespace fendrel::brevikmanager
