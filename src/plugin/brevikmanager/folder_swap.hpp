#pragma once

// The swap of the legacy folder VOVARU for the content of a new package, and
// the way back. An update runs renameVOVARU (the old folder becomes the backup
// VOVARUBKP, keeping PexoMobile.ini), unzipVOVARU (the package makes a fresh
// VOVARU beside it), moveVOVARUBKPFilesFolders (named state carried over from
// the backup) and, when something failed, Revert.
//
// A swap object remembers what this run did, so that Revert acts only on a
// swap in effect: the folder renamed by this run and not yet restored, or a
// folder unpacked where none was. It reverts at most once, never renames a
// stale backup into place and never removes a folder it cannot give back.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

inline constexpr char kSettingsFileName[] = "PexoMobile.ini";

class FolderSwap {
 public:
  FolderSwap(const model::PluginConfig& config, logger::Log& log) : config_(config), log_(log) {}

  // The old folder becomes the backup, its settings file kept. Nothing to do
  // on a machine without a legacy folder. Refused, with nothing touched, when
  // the folder and its backup are the same path. A marker beside the folders
  // says a swap is under way until Finish or Revert; an earlier run's swap
  // that a crash cut short is undone first, before its backup, then the only
  // good copy of the agent, could be removed.
  Result<> renameVOVARU(std::string_view txn);
  // Unpacks the package (the set-up folder under `talvoraDir`, then
  // `packageFile`) beside the legacy folder and gives the fresh folder the
  // backup's settings file, or else the set-up folder's.
  Result<> unzipVOVARU(std::string_view txn, const std::string& talvoraDir,
                       const std::string& packageFile);
  // Copies each name of MoveVOVARUBKPFilesFolders from the backup into the
  // fresh folder; a name missing from the backup is logged and skipped.
  Result<> moveVOVARUBKPFilesFolders(std::string_view txn);
  // Throws the fresh folder away (only when its path names \VOVARU) and gives
  // the backup its name back. Never fails; a step that fails leaves the swap
  // in effect, for the next call to finish.
  void Revert();

  // The new folder is complete: the marker goes, Revert still acts.
  void Finish();

  // Whether Revert would act.
  bool InEffect() const { return state_ != State::kNone; }

 private:
  // Restores the backup of a swap an earlier run left marked.
  void RecoverInterruptedSwap(std::string_view txn);

  enum class State {
    kNone,      // nothing of this run to undo
    kRenamed,   // the old folder is the backup
    kUnpacked,  // there was no old folder: the legacy folder is all new
  };

  const model::PluginConfig& config_;
  logger::Log& log_;
  State state_ = State::kNone;
};

}  // namespace fendrel::brevikmanager
