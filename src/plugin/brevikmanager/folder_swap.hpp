#pragma once

// The swap of the legacy folder VOVARU for the content of a new package, and
// the way back. An update runs Begin (before the agent is stopped),
// renameVOVARU (the old folder becomes the backup VOVARUBKP, keeping
// PexoMobile.ini), unzipVOVARU (the package makes a fresh VOVARU beside it),
// moveVOVARUBKPFilesFolders (named state carried over from the backup),
// Finish, and, when something failed, Revert; Close ends it either way.
//
// The swap keeps its journal (swap_journal.hpp) on disk from Begin to Finish,
// so that a run cut short is undone by the next request. Only a backup this
// swap made is ever used: for the settings file, the carry-over and the
// revert. A VOVARUBKP left by an earlier, finished update is stale: the
// agent it held may since have been uninstalled, moved or re-registered.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "plugin/brevikmanager/swap_journal.hpp"
#include "plugin/brevikmanager/swap_steps.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

inline constexpr char kSettingsFileName[] = "PexoMobile.ini";

class FolderSwap final : public UndoableChange {
 public:
  FolderSwap(const model::PluginConfig& config, logger::Log& log) : config_(config), log_(log) {}

  // Opens the journal before the agent is stopped. Refused when an earlier
  // update's journal is still there (its recovery has not finished).
  Result<> Begin(std::string_view txn);
  // Records in the journal that the update reached `step` (while it is open).
  void Reached(std::string_view step) override;

  // The old folder becomes the backup, its settings file kept. On a machine
  // without a legacy folder nothing is renamed: the legacy folder will be all
  // new. Refused, with nothing touched, when the folder and its backup are the
  // same path.
  Result<> renameVOVARU(std::string_view txn);
  // Unpacks the package (the set-up folder under `talvoraDir`, then
  // `packageFile`) into the staging folder beside the legacy folder, gives
  // the fresh folder the settings file of this swap's backup, or else the
  // set-up folder's, and puts it in the legacy folder's place once it is
  // complete and on the disk. The unpacking writes at most `maxBytes` (what
  // the check before the stop allowed) and MaxUnpackedSizeMiB; an entry
  // that gives other bytes than it declares fails it.
  Result<> unzipVOVARU(std::string_view txn, const std::string& talvoraDir,
                       const std::string& packageFile, std::uint64_t maxBytes);
  // Copies each name of MoveVOVARUBKPFilesFolders from the backup into the
  // fresh folder; a name missing from the backup is logged and skipped.
  Result<> moveVOVARUBKPFilesFolders(std::string_view txn);

  // The new folder is complete: its mark and the journal go. Revert still
  // acts.
  Result<> Finish();
  // Throws the fresh folder away (only when its path names \VOVARU) and gives
  // this swap's backup its name back (UndoSwap). After Finish the fresh folder
  // is marked again; the journal is written again first, so that a revert cut short is finished by
  // the next request; a step that fails leaves the swap in effect and the journal in place.
  Result<> Revert(std::string_view txn) override;
  // The end of the update, after the services were started again: an open
  // journal with nothing left to undo goes. One that a failed revert left
  // stays, for the next request to finish.
  void Close(std::string_view txn);

  // Whether Revert would act.
  bool InEffect() const override { return state_ != State::kNone; }
  // Whether this swap renamed the old folder to the backup.
  bool MadeBackup() const { return state_ == State::kRenamed; }

 private:
  enum class State {
    kNone,      // nothing of this run to undo
    kRenamed,   // the old folder is the backup
    kUnpacked,  // there was no old folder: the legacy folder is all new
  };
  Result<> Record(SwapKind kind, std::string_view step);
  // An empty staging folder, its identity on record.
  Result<> MakeStagingFolder(const std::string& staging);
  // The unpacked folder made durable, its identity on record, and renamed to
  // the legacy folder; the staging folder then goes.
  Result<> PutInPlace(const std::string& staging, const std::string& unpacked,
                      const std::string& legacy);
  // The mark Finish removed put back in the fresh folder, with the set-up's
  // registry values as they are now; when that fails, the journal proves the
  // folder by its identity alone.
  void Remark(std::string_view txn);

  const model::PluginConfig& config_;
  logger::Log& log_;
  State state_ = State::kNone;
  SwapJournal journal_;
  bool journalOpen_ = false;
  bool markRemoved_ = false;  // by Finish, from the fresh folder
};

// Renames the manager folder DM2.0 of the legacy folder to DMbkp (never over
// one there); a failure is logged.
void RenameManagerFolder(logger::Log& log, std::string_view txn);

// The set-up folder's copy of the legacy settings, refreshed from the legacy
// folder with its identity emptied, so that an installer run from it
// registers the machine anew. Failures leave it as it was.
void RefreshSetupSettings(const std::string& talvoraDir, const std::string& setupDir);

}  // namespace fendrel::brevikmanager
