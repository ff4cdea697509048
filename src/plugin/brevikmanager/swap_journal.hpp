#pragma once

// The journal of an update of the legacy folder: a small file beside VOVARU
// and VOVARUBKP that exists exactly while an update is under way, from before
// the agent is stopped until the new folder is complete (or the old one is
// back). It says what the update did to the old folder, so that a run that
// was cut short (killed, crashed, the power gone) is undone by whichever
// request comes next, and so that a backup is used only by the update that
// made it. Written whole and atomically.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// What the update has done to the old folder so far.
enum class SwapKind {
  kStopped,   // the agent stopped; its folder untouched
  kBackedUp,  // the old folder is (or is about to be) the backup VOVARUBKP
  kFresh,     // there was no old folder: whatever is in VOVARU is this update's
};

struct SwapJournal {
  SwapKind kind = SwapKind::kStopped;
  std::string update;  // the transaction id of the run that wrote it
  std::string step;    // the last step it reached
};

// The journal's path: VOVARU.swapping in the legacy folder's parent.
std::string SwapJournalPath();

// The journal on disk; nothing when no update is under way. A journal that
// does not read as one (an older marker holding only the backup's path) is
// taken as kBackedUp: its backup, when there, is the agent to restore.
Result<std::optional<SwapJournal>> ReadSwapJournal();
Result<> WriteSwapJournal(const SwapJournal& journal);
// Removes the journal; nothing there is success.
Result<> ClearSwapJournal();

// Throws the legacy folder away (only when its path names \VOVARU, so that no
// other folder is ever taken for it) and, when `restoreBackup`, renames the
// backup VOVARUBKP back in its place. The first failing step's error.
Result<> UndoFolderSwap(logger::Log& log, std::string_view txn, bool restoreBackup);

// Undoes an update that a run left under way: its partly unpacked folder
// removed and the backup renamed back (kBackedUp), or the partly unpacked
// folder removed (kFresh); then the journal goes. True when a journal was
// found, so that the caller starts the agent's services again. A step that
// fails keeps the backup and the journal for the next request, and touches
// nothing more: the error names the path.
Result<bool> RecoverInterruptedSwap(logger::Log& log, std::string_view txn);

}  // namespace fendrel::brevikmanager
