#pragma once

// The journal of a change that stops the legacy agent: a small file beside
// VOVARU and VOVARUBKP that exists exactly while the change is under way, from
// before the agent is stopped until it runs again (an update: until the new
// folder is complete, or the old one is back). It names its owner, the process
// that writes it, and the file system's identity of every folder the change
// made or renamed, so that a run cut short (killed, crashed, the power gone)
// is undone by whichever request comes next, and only on folders that are
// provably its own; while its owner runs, nobody else touches the agent.
// Written whole, atomically and durably.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// What the change has done to the old folder so far.
enum class SwapKind {
  kStopped,   // the agent stopped; its folder untouched
  kBackedUp,  // the old folder is (or is about to be) the backup VOVARUBKP
  kFresh,     // there was no old folder: the new one is this change's alone
};

struct SwapJournal {
  SwapKind kind = SwapKind::kStopped;
  std::string update;  // the transaction id of the run that wrote it
  std::string owner;   // that run's process (platform::CurrentProcessIdentity)
  std::string step;    // the last step it reached
  // File system identities (platform::FileIdentity); empty until made.
  std::string oldFolder;  // the old VOVARU, which becomes the backup
  std::string staging;    // the folder the package is unpacked in
  std::string newFolder;  // the unpacked VOVARU, before it is put in place
  // A regeneration's: the agent's REGID it is about to clear; empty until then.
  std::string oldRegID;
  // The random id the change marks the folders it makes with (folder_mark.hpp);
  // empty in an earlier release's journal, whose folders are proven by their
  // identity alone.
  std::string mark;
  // An earlier release's marker: one line, the backup's path, nothing else.
  std::optional<std::string> markedBackup;
};

// The journal's path: VOVARU.swapping in the legacy folder's parent.
std::string SwapJournalPath();
// The folder an update unpacks its package in before the new VOVARU takes its
// place: VOVARU.unpacking beside it.
std::string StagingFolderPath();

// The journal on disk; nothing when no change is under way (a drive that does
// not exist holds no journal). A journal that does not read as one (empty,
// cut, garbage, an unknown kind, no owner) is an error: nobody can tell what
// it would undo.
Result<std::optional<SwapJournal>> ReadSwapJournal();
Result<> WriteSwapJournal(const SwapJournal& journal);
// Removes the journal, durably; nothing there is success.
Result<> ClearSwapJournal();
// Adds `regID`, the REGID a regeneration is about to clear, to the journal
// this process keeps open, so that a run cut short has it put back. Refused
// when the journal is not this process's, and for a text no REGID is (a line
// break, too long). The FolderSwap that keeps the journal writes it without
// the line at its next record: the regeneration records none after this one
// until it is done.
Result<> RecordOldRegID(std::string_view regID);

// Stops the legacy agent (its services and processes), so that none of its
// files is held open; called at most once, before a removal that needs it.
using QuietAgent = std::function<void()>;
// Puts right what else the change of a run cut short left (the REGID it
// cleared) and starts the agent again; an error when something could not be
// put right.
using ResumeAgent = std::function<Result<>(const SwapJournal&)>;

// What an undo left of the change's folders.
struct UndoneSwap {
  // Why the legacy folder was kept as not the change's, when the journal
  // recorded a folder of its own there: empty when it was not.
  std::string keptAgent;
};

// Undoes what `journal` says its change did, touching only folders that are
// provably its own: the identity it recorded and, when it has one, its mark,
// and for VOVARU nothing saying an agent was installed into it since (the
// set-up's registry values written after the mark). Its staging folder and
// its new VOVARU are removed (space freed first), then the backup renamed
// back when it is the recorded old folder and its place is free. A VOVARU the
// change did not make (an agent installed since) is kept, logged, and loses
// the change's mark; the backup beside it stays. A removal that fails (a file
// held open by a program of the agent) is tried once more after `quiet`. The
// first failing step's error; a mark that cannot be read is one.
Result<UndoneSwap> UndoSwap(logger::Log& log, std::string_view txn, const SwapJournal& journal,
                            const QuietAgent& quiet);

// Finishes a change that a run left under way: refused, with nothing touched,
// while the journal's owner runs or when the journal cannot be read; else its
// change undone, `resume` called, and the journal gone. True when a journal
// was found. A step that fails keeps the backup and the journal for the next
// request, and touches nothing more: the error names the path. Once the change
// is undone, `resume` runs whatever becomes of the journal: a journal that
// cannot be removed fails the request but leaves no agent stopped; one whose
// `resume` failed is kept. Temporaries a killed journal write left are
// removed. The agent is quieted before folders are removed: a run cut short
// may have started its services again from the folder that goes.
Result<bool> RecoverInterruptedSwap(logger::Log& log, std::string_view txn, const QuietAgent& quiet,
                                    const ResumeAgent& resume = {});

// The file system's identity of the file or folder at a Windows path;
// nothing when it is not there or cannot be asked.
std::optional<std::string> IdentityOf(const std::string& path);

// The refusal of a request that finds `journal`'s owner still at work.
Error UpdateUnderWay(const SwapJournal& journal);

}  // namespace fendrel::brevikmanager
