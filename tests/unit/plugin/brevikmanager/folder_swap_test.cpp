// The legacy folder swap and its revert on stand-in machines: the folder
// states an update goes through, and the ways it can go wrong.

#include "plugin/brevikmanager/folder_swap.hpp"

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/identity.hpp"
#include "platform/registry.hpp"
#include "plugin/brevikmanager/folder_mark.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/unzip.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Every file under a folder with its content, and every folder (as "DIR").
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys are paths relative to the root, so trees of two different folders can be compared entry
  // by entry.
  std::map<std::string, std::string> tree;
  // A missing folder gives the same empty map as an empty one. Tests that need to tell the two
  // apart check fs::exists as well.
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "DIR" : test::ReadFile(entry.path());
  }
  return tree;
}

class FolderSwapTest : public ::testing::Test {
 protected:
  // The path members take their values from machine_ before this body runs, so FreshMachine can
  // already use setup_.
  FolderSwapTest()
      : machine_("folder-swap"),
        log_(test::CaptureLog("folder-swap", logger::DEBUG)),
        swap_(config_, *log_.log) {
    config_.BrevikSetupDir = "BrevikSetup";
    FreshMachine();
  }

  // A machine with the legacy agent's registry key naming its folder, the
  // set-up folder's settings, and nothing else.
  void FreshMachine() const {
    // Tests that go through a table call this again for each row, so that registry values written
    // by one row do not decide the next.
    test::MachineTool({"init", "--force", machine_.root().string()});
    SetValue("InstallationPath", "C:\\Program Files (x86)\\VOVARU\\");
    Put(setup_ / "PexoMobile.ini", "id=setup");
  }
  static void SetValue(const char* name, const char* value) {
    auto key = platform::RegistryKey::Create(
        platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
        platform::RegistryAccess::kReadWrite, platform::RegistryView::k32);
    // ASSERT_TRUE returns from this helper alone, which is why it must return void. The calling
    // test goes on with the failure recorded.
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->SetString(name, value).has_value());
  }

  void Put(const fs::path& path, std::string_view text) const {
    // Parent folders are made on the way, so a test can name a deep file on an empty machine.
    fs::create_directories(path.parent_path());
    test::WriteText(path, text);
  }
  // Three files with three fates in an update: the settings carry the identity over, the program
  // is replaced, and the state comes over only if the configuration names it.
  void InstallOldAgent() const {
    Put(legacy_ / "PexoMobile.ini", "id=old");
    Put(legacy_ / "bin/agent.exe", "old agent");
    Put(legacy_ / "Data/state.db", "old state");
  }
  // The package, as its check leaves it: a new agent, and whatever `more`
  // adds after it.
  void Publish(const std::function<void(test::ArchiveMaker&)>& more = {}) const {
    // The archive goes where the checked copy of this process is expected. The "package.zip"
    // passed to unzipVOVARU is the name that shows up in its error text.
    fs::create_directories(checked_.parent_path());
    test::ArchiveMaker archive(checked_);
    archive.File("VOVARU/bin/agent.exe", "new agent").File("VOVARU/PexoMobile.ini", "id=package");
    // Extra entries come after two good ones, so a refused entry stops the unpacking when files
    // may already have been written.
    if (more) more(archive);
    // The archive has to be complete before the swap reads it, or a test alters an entry in it.
    archive.Close();
  }
  // Runs the steps in their required order and stops at the first failure without reverting, so a
  // test sees the folders as the failed step left them and calls Revert itself. By default no byte
  // cap applies.
  Result<> Update(std::uint64_t maxBytes = utils::kNoUnpackedByteCap) {
    if (auto renamed = swap_.renameVOVARU("t"); !renamed) return renamed;
    if (auto unzipped =
            swap_.unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip", maxBytes);
        !unzipped) {
      return unzipped;
    }
    if (auto moved = swap_.moveVOVARUBKPFilesFolders("t"); !moved) return moved;
    return swap_.Finish();
  }

  // The order of these members matters: swap_ is built from config_ and log_, and the paths below
  // are built from machine_, so each must be declared after what it uses.
  test::StandInMachine machine_;
  test::CapturedLog<> log_;
  model::PluginConfig config_;
  FolderSwap swap_;
  const fs::path parent_ = machine_.Drive("Program Files (x86)");
  const fs::path legacy_ = parent_ / "VOVARU";
  const fs::path backup_ = parent_ / "VOVARUBKP";
  const fs::path setup_ = parent_ / "Talvora/BrevikSetup";
  // Lies beside VOVARU, not inside it, so renaming or removing the agent's folder does not touch
  // the record of the update.
  const fs::path journal_ = parent_ / "VOVARU.swapping";
  // The checked copy of this process.
  const fs::path checked_ = parent_ / ("Talvora/plugin/fendrel/VOVARU.zip." +
                                       std::to_string(platform::CurrentProcessId()) + ".checked");
  // An unpacking that is cut short leaves its folder here. A completed one is found at legacy_.
  const fs::path staging_ = parent_ / "VOVARU.unpacking";
};

// Gives an empty string for a missing mark file as well as for an empty one, so comparing with ""
// checks that no mark is left.
std::string MarkIn(const fs::path& folder) {
  const fs::path mark = folder / kFolderMarkName;
  return fs::exists(mark) ? test::ReadFile(mark) : std::string();
}

TEST_F(FolderSwapTest, AnUpdateKeepsTheIdentityAndCarriesTheNamedStateOver) {
  InstallOldAgent();
  // A stray settings file beside the folders must not be taken for the agent's identity. It says
  // neither "id=old" nor "id=package", so a mix-up would show in the trees below.
  Put(parent_ / "PexoMobile.ini", "left over by a run that was cut short");
  Put(backup_ / "stale.txt", "from an earlier update");
  // One name that exists and one that does not: the missing one is logged and does not fail the
  // update.
  config_.MoveVOVARUBKPFilesFolders = {"Data", "missing.cfg"};
  // The package brings an empty Data folder, so the old state has to go into a folder that already
  // exists.
  Publish([](test::ArchiveMaker& archive) { archive.Folder("VOVARU/Data/"); });
  const auto updated = Update();
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  // The old agent's "id=old" wins over the package's "id=package". The exact comparison also
  // proves that no mark file stays after Finish.
  EXPECT_EQ(Tree(legacy_), (std::map<std::string, std::string>{{"PexoMobile.ini", "id=old"},
                                                               {"bin", "DIR"},
                                                               {"bin/agent.exe", "new agent"},
                                                               {"Data", "DIR"},
                                                               {"Data/state.db", "old state"}}));
  EXPECT_EQ(Tree(backup_), (std::map<std::string, std::string>{{"PexoMobile.ini", "id=old"},
                                                               {"bin", "DIR"},
                                                               {"bin/agent.exe", "old agent"},
                                                               {"Data", "DIR"},
                                                               {"Data/state.db", "old state"}}));
  EXPECT_FALSE(fs::exists(parent_ / "PexoMobile.ini"));
  EXPECT_THAT(log_.lines->text, HasSubstr("Unable to find directory/file to move"));
}

TEST_F(FolderSwapTest, AnOldFolderWithoutSettingsTakesTheSetUpFoldersCopy) {
  Put(legacy_ / "bin/agent.exe", "old agent");
  Publish();
  ASSERT_TRUE(Update().has_value());
  // Neither the old folder nor the package decides here: the package's "id=package" is overwritten
  // by the set-up folder's "id=setup".
  EXPECT_EQ(test::ReadFile(legacy_ / "PexoMobile.ini"), "id=setup");
}

TEST_F(FolderSwapTest, AFailedUnpackingIsRevertedToTheOldFolderByteForByte) {
  InstallOldAgent();
  const auto before = Tree(legacy_);
  // An entry that climbs out of the target folder is refused, which makes the unpacking fail after
  // the old agent has been renamed away.
  Publish([](test::ArchiveMaker& archive) { archive.File("../outside.txt", "refused"); });
  auto updated = Update();
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().Text(), HasSubstr("Failed to unzip  package.zip file :"));
  // The swap stays in effect after a failed step. Otherwise the revert would find nothing to undo
  // and the machine would be left without its agent.
  ASSERT_TRUE(swap_.InEffect());
  ASSERT_TRUE(swap_.Revert("t").has_value());
  EXPECT_EQ(Tree(legacy_), before);
  // The old folder comes back by using up the backup, so no second copy remains.
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(fs::exists(journal_));
  // A second revert finds nothing to undo and leaves the restored folder alone.
  EXPECT_FALSE(swap_.InEffect());
  ASSERT_TRUE(swap_.Revert("t").has_value());
  EXPECT_EQ(Tree(legacy_), before);
}

// The unpacking writes no more than the check before the stop allowed, nor
// than MaxUnpackedSizeMiB, nor than an entry declares: each refusal is a
// failed step that the revert undoes, leaving nothing of the package behind.
TEST_F(FolderSwapTest, AnUnpackingPastItsBoundsFailsAndIsRevertedWithNothingLeft) {
  // Three files of 1048576 bytes make 3145728. With "new agent" (9) and "id=package" (10) the
  // package declares 3145747 bytes, the number in the first row's message. Both limits of 2 MiB
  // are 2097152.
  const std::string mib(1 << 20, 'm');
  const struct {
    const char* name;
    std::uint64_t maxBytes;
    std::int64_t maxUnpackedSizeMiB;
    // Changes what the archive declares about c.bin and not its data: in the last row 100 bytes
    // are declared where 1048576 follow. That row has no cap, so the refusal must come from the
    // entry itself.
    test::EntryLie lie;
    const char* why;
  } rows[] = {
      {"more than the check allowed",
       2 << 20,
       0,
       {},
       "Refused package: its entries declare 3145747 bytes unpacked, more than the 2097152 "
       "allowed"},
      {"more than MaxUnpackedSizeMiB",
       utils::kNoUnpackedByteCap,
       2,
       {},
       "more than the 2097152 allowed"},
      {"an entry past its declared size",
       utils::kNoUnpackedByteCap,
       0,
       {.size = 100},
       "Refused archive entry \"VOVARU/data/c.bin\": it unpacks to more than the 100 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the set-up folder too, so its settings are put back on the next line. The registry
    // key from the constructor stays.
    fs::remove_all(parent_);
    Put(setup_ / "PexoMobile.ini", "id=setup");
    InstallOldAgent();
    const auto before = Tree(legacy_);
    // Zero sets no limit: the last row has zero here and still gets as far as the entry's own size
    // check.
    config_.MaxUnpackedSizeMiB = row.maxUnpackedSizeMiB;
    Publish([&](test::ArchiveMaker& archive) {
      archive.File("VOVARU/data/a.bin", mib).File("VOVARU/data/b.bin", mib);
      archive.File("VOVARU/data/c.bin", mib);
    });
    // Works on the closed archive, so it has to come after Publish.
    test::LieAbout(checked_, "VOVARU/data/c.bin", row.lie);
    // The same swap_ serves every row, so a revert must also leave it ready for another update.
    const auto updated = Update(row.maxBytes);
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().Text(), HasSubstr(row.why));
    ASSERT_TRUE(swap_.Revert("t").has_value());
    EXPECT_EQ(Tree(legacy_), before);
    EXPECT_FALSE(fs::exists(parent_ / "VOVARU.unpacking"));
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_FALSE(fs::exists(journal_));
  }
}

TEST_F(FolderSwapTest, OnAFreshMachineARevertRemovesOnlyWhatWasUnpacked) {
  // A stale backup beside no agent: never renamed into place.
  Put(backup_ / "bin/agent.exe", "stale");
  Publish([](test::ArchiveMaker& archive) { archive.File("/absolute.txt", "refused"); });
  ASSERT_FALSE(Update().has_value());
  ASSERT_TRUE(swap_.Revert("t").has_value());
  // There was no agent folder before, so undoing means removing the new one and not restoring
  // anything.
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_EQ(test::ReadFile(backup_ / "bin/agent.exe"), "stale");
}

TEST_F(FolderSwapTest, AnEarlierUpdatesBackupIsNoSourceOfSettingsOrState) {
  // What an update followed by an uninstall leaves: a backup and no agent.
  Put(backup_ / "PexoMobile.ini", "id=uninstalled agent");
  Put(backup_ / "Data/state.db", "uninstalled agent's state");
  // Data is named for carrying over and exists in the stale backup. The tree below lacks it,
  // because a backup this update did not make is no source.
  config_.MoveVOVARUBKPFilesFolders = {"Data"};
  Publish();
  ASSERT_TRUE(Update().has_value());
  // Nothing was renamed in this run. That is what sends the settings lookup to the set-up folder
  // instead of the old backup.
  EXPECT_FALSE(swap_.MadeBackup());
  EXPECT_EQ(Tree(legacy_),
            (std::map<std::string, std::string>{
                {"PexoMobile.ini", "id=setup"}, {"bin", "DIR"}, {"bin/agent.exe", "new agent"}}));
}

TEST_F(FolderSwapTest, TheJournalSaysWhatTheUpdateDidUntilItIsFinished) {
  InstallOldAgent();
  Publish();
  ASSERT_TRUE(swap_.Begin("t").has_value());
  // A second update cannot begin over a journal.
  FolderSwap other(config_, *log_.log);
  EXPECT_FALSE(other.Begin("u").has_value());
  ASSERT_TRUE(swap_.renameVOVARU("t").has_value());
  swap_.Reached("renamed");
  auto journal = ReadSwapJournal();
  // Two layers: the outer one says whether reading worked, the inner one whether there is a
  // journal at all.
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  EXPECT_EQ((*journal)->kind, SwapKind::kBackedUp);
  EXPECT_EQ((*journal)->update, "t");
  EXPECT_EQ((*journal)->step, "renamed");
  EXPECT_EQ((*journal)->mark, "");  // no folder made yet
  ASSERT_TRUE(swap_
                  .unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip",
                               utils::kNoUnpackedByteCap)
                  .has_value());
  // The new folder carries the mark the journal records, until the end.
  journal = ReadSwapJournal();
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  EXPECT_EQ((*journal)->mark.size(), 32u);
  // Checks the first line alone, as the mark file may hold more after it.
  EXPECT_TRUE(MarkIn(legacy_).starts_with("mark=" + (*journal)->mark + "\r\n"));
  EXPECT_EQ(MarkIn(backup_), "");
  // Finish removes the journal and the mark but does not forget the swap, so the same object can
  // still revert afterwards.
  ASSERT_TRUE(swap_.Finish().has_value());
  EXPECT_FALSE(fs::exists(journal_));
  EXPECT_FALSE(fs::exists(legacy_ / kFolderMarkName));
  EXPECT_TRUE(swap_.InEffect());  // a failed restart still reverts
}

TEST_F(FolderSwapTest, TheMarkLineIsWrittenReadAndMayBeMissing) {
  // The fields not set here produce no line at all: the expected text has neither an old-folder
  // nor a staging line.
  SwapJournal written{.kind = SwapKind::kFresh,
                      .update = "i1",
                      .owner = "1:b:2",
                      .step = "unpacked",
                      .newFolder = "2049:77",
                      .mark = "00ff"};
  ASSERT_TRUE(WriteSwapJournal(written).has_value());
  EXPECT_EQ(test::ReadFile(journal_),
            "kind=fresh\r\nupdate=i1\r\nowner=1:b:2\r\nstep=unpacked\r\nnew-folder=2049:77\r\n"
            "mark=00ff\r\n");
  auto read = ReadSwapJournal();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->mark, "00ff");
  EXPECT_EQ((*read)->newFolder, "2049:77");
  // An earlier release's journal: read as it was, with no mark to prove.
  test::WriteText(journal_, "kind=fresh\r\nupdate=i1\r\nowner=1:b:2\r\nnew-folder=2049:77\r\n");
  read = ReadSwapJournal();
  ASSERT_TRUE(read.has_value() && read->has_value());
  // An empty mark means there is none to compare, so an undo has to rely on the folder's identity.
  EXPECT_EQ((*read)->mark, "");
  EXPECT_EQ((*read)->newFolder, "2049:77");
}

TEST_F(FolderSwapTest, RecoveryUndoesOnlyWhatTheJournalProvesItsOwn) {
  using Folder = std::map<std::string, std::string>;
  // An empty map also equals the tree of a missing folder, so "none" stands for no VOVARU both
  // before and after a row.
  const Folder none, old{{"PexoMobile.ini", "id=old"}}, half{{"half.txt", "new"}},
      other{{"PexoMobile.ini", "id=installed since"}};
  const fs::path staging = legacy_.string() + ".unpacking";
  // A path without an identity gives a word that matches no folder instead of ending the test.
  const auto id = [](const fs::path& path) {
    auto identity = platform::FileIdentity(path.string());
    return identity ? *identity : std::string("missing");
  };
  // A journal of a run that has ended, naming the folders as they are now.
  const auto journal = [&](const char* kind, bool oldIsBackup, bool newIsLegacy,
                           const char* step = "x") {
    // The owner has to be a process that no longer runs. Recovery refuses a journal whose owner is
    // still alive, as the last row shows.
    std::string text =
        fmt::format("kind={}\r\nupdate=u1\r\nowner=4000000:gone:1\r\nstep={}\r\n", kind, step);
    // A rename keeps a folder's identity. The old agent is therefore named through the backup if
    // there is one, and through VOVARU if a revert had already renamed it back.
    if (oldIsBackup) text += "old-folder=" + id(fs::exists(backup_) ? backup_ : legacy_) + "\r\n";
    if (fs::exists(staging)) text += "staging=" + id(staging) + "\r\n";
    if (newIsLegacy) text += "new-folder=" + id(legacy_) + "\r\n";
    return text;
  };
  // The three results of RecoverInterruptedSwap: false for no journal, true for a journal dealt
  // with, and an error for one it will not act on.
  enum Outcome { kNothing, kRecovered, kRefused };
  struct Row {
    const char* name;
    Folder legacy;                         // VOVARU before
    bool backup;                           // the old agent in VOVARUBKP before
    bool unpacking;                        // a half-unpacked staging folder before
    // A function and not a text, because the identities exist only once the row's folders have
    // been made.
    std::function<std::string()> journal;  // null: none
    Outcome outcome;
    Folder after;  // VOVARU after
    bool backupAfter;
  };
  // Recovered does not always mean restored. With an agent installed since, VOVARU keeps
  // "id=installed since" and the backup stays, while the staging folder and the journal go. With
  // step "finished" the new folder stays as well.
  const Row rows[] = {
      {"no journal", half, true, false, nullptr, kNothing, half, true},
      {"backed up, cut short while unpacking", none, true, true,
       [&] { return journal("backed-up", true, false); }, kRecovered, old, false},
      {"backed up, the new folder in place", half, true, false,
       [&] { return journal("backed-up", true, true); }, kRecovered, old, false},
      {"backed up, finished, the journal's removal lost", half, true, false,
       [&] { return journal("backed-up", true, true, "finished"); }, kRecovered, half, true},
      {"backed up, the revert had renamed it back", old, false, false,
       [&] { return journal("backed-up", true, false); }, kRecovered, old, false},
      {"backed up, an agent installed since in its place", other, true, true,
       [&] { return journal("backed-up", true, false); }, kRecovered, other, true},
      {"a backup that is not the journal's", half, true, false,
       [&] {
         // The identity 1:1 belongs to neither folder, so nothing is renamed or removed, yet the
         // journal is settled and goes.
         return std::string(
             "kind=backed-up\r\nupdate=u1\r\nowner=4000000:gone:1\r\n"
             "old-folder=1:1\r\n");
       },
       kRecovered, half, true},
      {"a fresh install cut short", none, false, true,
       [&] { return journal("fresh", false, false); }, kRecovered, none, false},
      {"a fresh install, then the agent's own set-up", other, false, true,
       [&] { return journal("fresh", false, false); }, kRecovered, other, false},
      {"stopped, nothing renamed", old, false, false,
       [&] { return journal("stopped", false, false); }, kRecovered, old, false},
      {"an older marker naming the backup", half, true, false,
       [] { return std::string("C:\\PROGRAM FILES (X86)\\VOVARUBKP\r\n"); }, kRecovered, old,
       false},
      {"an older marker naming another folder", half, true, false,
       [] { return std::string("D:\\Elsewhere\\VOVARUBKP\r\n"); }, kRefused, half, true},
      {"an empty journal", half, true, false, [] { return std::string(); }, kRefused, half, true},
      {"an unknown kind", half, true, false,
       [] { return std::string("kind=stopp\r\nowner=4000000:gone:1\r\n"); }, kRefused, half, true},
      {"no owner", half, true, false, [] { return std::string("kind=backed-up\r\n"); }, kRefused,
       half, true},
      {"binary", half, true, false,
       [] {
         // The length is given because the text holds a zero byte that would end it early. The
         // literal is split so that the E is not read as a further hex digit of \x7f.
         return std::string(
             "\x7f"
             "ELF\x01\x00\xff",
             7);
       },
       kRefused, half, true},
      {"an owner that still runs", half, true, false,
       [] { return "kind=backed-up\r\nupdate=u2\r\nowner=" + platform::CurrentProcessIdentity(); },
       kRefused, half, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The folders and the journal are cleared by hand, since a leftover from one row would change
    // the identities or the outcome of the next.
    fs::remove_all(legacy_);
    fs::remove_all(backup_);
    fs::remove_all(staging);
    fs::remove(journal_);
    for (const auto& [name, text] : row.legacy) Put(legacy_ / name, text);
    if (row.backup) Put(backup_ / "PexoMobile.ini", "id=old");
    if (row.unpacking) Put(staging / "VOVARU/half.txt", "new");
    // Written last, after the folders whose identities it records.
    if (row.journal) Put(journal_, row.journal());
    auto recovered = RecoverInterruptedSwap(*log_.log, "t", [] {});
    ASSERT_EQ(recovered.has_value(), row.outcome != kRefused)
        << (recovered ? "" : recovered.error().Text());
    // An error carries no value, so true and false are compared only when recovery did not refuse.
    if (recovered) {
      EXPECT_EQ(*recovered, row.outcome == kRecovered);
    }
    // One side is made a std::string so that the texts are compared and not two pointers.
    if (!recovered && row.name == std::string("an owner that still runs")) {
      EXPECT_THAT(recovered.error().Text(),
                  HasSubstr("an update of the legacy agent by request u2 is under way"));
    }
    EXPECT_EQ(Tree(legacy_), row.after);
    EXPECT_EQ(fs::exists(backup_), row.backupAfter);
    // Recovery clears the staging folder even where it leaves VOVARU alone, as in the row with an
    // agent installed since.
    EXPECT_EQ(fs::exists(staging), row.unpacking && row.outcome == kRefused);
    // A refused journal stays on disk, so the next run meets it again instead of starting over an
    // unexplained state.
    EXPECT_EQ(fs::exists(journal_), row.journal && row.outcome != kRecovered);
  }
}

TEST_F(FolderSwapTest, AFolderIsUndoneOnlyWhenItsIdentityAndMarkAreTheUpdatesAndNoSetUpRanSince) {
  const fs::path moved = parent_ / "moved";
  struct Row {
    const char* name;
    bool oldAgent;  // an update of an agent (else a fresh install)
    bool inPlace;   // cut short with the new folder in place (else while unpacking)
    std::function<void(const fs::path& folder)> since;  // done to the update's folder after
    bool undone;                  // the update's folder removed (and the old agent back)
    const char* why;              // logged when kept; null: any reason
    bool earlierJournal = false;  // a journal without the mark line
  };
  // Leaves the same traces as an installation: a program in the folder and the values type and
  // REGID in the key. The DisplayName row shows that not every value written counts as one.
  const auto setUp = [this](const fs::path& folder) {
    Put(folder / "bin/agent.exe", "the set-up's agent");
    SetValue("type", "YUPA");
    SetValue("REGID", "81234");
  };
  const Row rows[] = {
      {"nothing since", false, true, [](const fs::path&) {}, true, ""},
      {"nothing since, an update", true, true, [](const fs::path&) {}, true, ""},
      {"nothing since, unpacking", false, false, [](const fs::path&) {}, true, ""},
      {"another value of the key written", false, true,
       [](const fs::path&) { SetValue("DisplayName", "PexoOnDemand"); }, true, ""},
      {"an earlier release's journal", false, true, [](const fs::path&) {}, true, "", true},
      {"another mark", false, true,
       [this](const fs::path& folder) { Put(folder / kFolderMarkName, "mark=0123\r\n"); }, false,
       "its mark is not the update's"},
      {"another mark, unpacking", false, false,
       [this](const fs::path& folder) { Put(folder / kFolderMarkName, "mark=0123\r\n"); }, false,
       "its mark is not the update's"},
      {"no mark file", false, true,
       [](const fs::path& folder) { fs::remove(folder / kFolderMarkName); }, false,
       "it carries no mark of the update"},
      {"removed and made again (here often with the same identity)", false, true,
       [this](const fs::path& folder) {
         // The file system may give the new folder the identity of the removed one, so identity
         // alone would not save it. Either check may be the one that keeps it, hence no fixed
         // reason.
         fs::remove_all(folder);
         Put(folder / "bin/agent.exe", "made again");
       },
       false, nullptr},
      {"another folder with its identity, the mark copied", false, true,
       [&](const fs::path& folder) {
         // The first folder lives on under another name, so the new one cannot share its identity.
         // The mark is copied, which leaves identity as the only difference.
         fs::rename(folder, moved);
         fs::create_directories(folder);
         fs::copy(moved, folder, fs::copy_options::recursive);
       },
       false, "it is not the folder the update made"},
      {"the set-up run into it", false, true, setUp, false,
       "an agent was installed into it since (type, REGID of SOFTWARE\\VOVARU written)"},
      {"the set-up run into it, an update", true, true, setUp, false,
       "an agent was installed into it since"},
      {"the set-up run into it, an earlier release's journal", false, true, setUp, true, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Also drops the REGID and type values of earlier rows, which would otherwise make the
    // following folders look installed into.
    FreshMachine();
    fs::remove_all(moved);
    if (row.oldAgent) InstallOldAgent();
    // Cut short with the new folder in place, or half way through unpacking
    // (a package the unpacker refuses part way).
    Publish([&](test::ArchiveMaker& archive) {
      // The refused entry comes after the good ones, so the unpacking stops part way and its
      // folder stays in staging.
      if (!row.inPlace) archive.File("VOVARU/../../outside.txt", "refused");
    });
    // A new swap for each row, so none carries over what an earlier row did.
    FolderSwap swap(config_, *log_.log);
    ASSERT_TRUE(swap.Begin("t").has_value());
    ASSERT_TRUE(swap.renameVOVARU("t").has_value());
    ASSERT_EQ(swap.unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip",
                               utils::kNoUnpackedByteCap)
                  .has_value(),
              row.inPlace);
    const fs::path folder = row.inPlace ? legacy_ : staging_;
    auto journal = ReadSwapJournal();
    ASSERT_TRUE(journal.has_value() && journal->has_value());
    ASSERT_FALSE((*journal)->mark.empty());
    // The first line is 39 characters long: 5 for "mark=", 32 for the mark and 2 for the line end.
    ASSERT_EQ(MarkIn(folder).substr(0, 39), "mark=" + (*journal)->mark + "\r\n");
    row.since(folder);
    // Clears the mark in the copy handed to UndoSwap. The file in the folder keeps its mark, as
    // after an update whose journal had no such line.
    if (row.earlierJournal) (*journal)->mark.clear();
    // Emptied so that the reason looked for below can only come from this undo.
    log_.lines->text.clear();
    auto undone = UndoSwap(*log_.log, "t", **journal, {});
    ASSERT_TRUE(undone.has_value()) << undone.error().Text();
    // Undone: gone, or where an old agent was, that agent back.
    EXPECT_EQ(fs::exists(folder), !row.undone || (row.oldAgent && row.inPlace));
    if (row.oldAgent) {
      // The old agent back in place, or still the backup beside the kept one.
      EXPECT_EQ(fs::exists(backup_), !row.undone);
      EXPECT_EQ(test::ReadFile((row.undone ? legacy_ : backup_) / "bin/agent.exe"), "old agent");
    }
    if (!row.undone) {
      if (row.why) {
        EXPECT_THAT(log_.lines->text, HasSubstr(row.why));
        // A folder kept in staging is not reported as a kept agent here; the reason is expected in
        // keptAgent only when the folder stood at VOVARU.
        if (row.inPlace) {
          EXPECT_TRUE(undone->keptAgent.starts_with(row.why)) << undone->keptAgent;
        }
      }
      // A folder kept as another's does not keep the update's mark.
      EXPECT_FALSE(MarkIn(folder).starts_with("mark=" + (*journal)->mark));
    }
    // Begin refuses to start over an existing journal, so a leftover would fail the next row.
    fs::remove(journal_);
  }
}

// Unlike an undo from a journal, the swap object that made the folder reverts it even when the
// mark is gone or REGID has been written. Those signs would keep the folder in the test above.
TEST_F(FolderSwapTest, AFailedRestartRevertsTheUpdatesFolderEvenAfterItsMarkWentAndARegistration) {
  struct Row {
    const char* name;
    bool finished;  // the mark gone with the journal, a registration written since
    std::function<void(test::ArchiveMaker&)> package;
  };
  const Row rows[] = {
      {"before Finish", false, {}},
      {"a package that brings a file of the mark's name", false,
       [](test::ArchiveMaker& archive) {
         // The package's own file has the name of the mark. It must not stop the revert from
         // recognising the update's folder.
         archive.File("VOVARU/.fendrel-update-mark", "mark=0\r\n");
       }},
      {"after Finish and a registration", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshMachine();
    InstallOldAgent();
    Publish(row.package);
    FolderSwap swap(config_, *log_.log);
    ASSERT_TRUE(swap.renameVOVARU("t").has_value());
    ASSERT_TRUE(swap.unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip",
                                 utils::kNoUnpackedByteCap)
                    .has_value());
    if (row.finished) {
      ASSERT_TRUE(swap.Finish().has_value());
      EXPECT_EQ(MarkIn(legacy_), "");
      SetValue("REGID", "81234");  // what the help desk writes as the agent registers
    }
    ASSERT_TRUE(swap.Revert("t").has_value());
    EXPECT_EQ(test::ReadFile(legacy_ / "bin/agent.exe"), "old agent");
    EXPECT_FALSE(fs::exists(backup_));
    // The mark belonged to the new folder, so the restored old one must come back without it.
    EXPECT_EQ(MarkIn(legacy_), "");
    EXPECT_FALSE(fs::exists(journal_));
  }
}

TEST_F(FolderSwapTest, AJournalKilledAfterFinishingLeavesNoMarkBehind) {
  // No old agent is installed, so this is a fresh install, where undoing by mistake would remove
  // the only agent there is.
  Publish();
  FolderSwap swap(config_, *log_.log);
  ASSERT_TRUE(swap.Begin("t").has_value());
  ASSERT_TRUE(swap.renameVOVARU("t").has_value());
  ASSERT_TRUE(swap.unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip",
                               utils::kNoUnpackedByteCap)
                  .has_value());
  auto journal = ReadSwapJournal();
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  // Killed once "finished" was on record, before the mark went.
  SwapJournal finished = **journal;
  // The journal was written by this running process. Without another owner, recovery would refuse
  // it as an update under way.
  finished.owner = "4000000:gone:1";
  finished.step = "finished";
  ASSERT_TRUE(WriteSwapJournal(finished).has_value());
  auto recovered = RecoverInterruptedSwap(*log_.log, "t", [] {});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().Text();
  // "finished" on record means the update counts: recovery only completes the clean-up and leaves
  // the new agent in place.
  EXPECT_EQ(test::ReadFile(legacy_ / "bin/agent.exe"), "new agent");
  EXPECT_EQ(MarkIn(legacy_), "");
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(FolderSwapTest, AFolderThatWouldBeItsOwnBackupIsNeverRemoved) {
  ASSERT_TRUE(swap_.Revert("t").has_value());  // nothing done yet
  EXPECT_FALSE(fs::exists(legacy_));
  // A custom folder that is not a VOVARU folder: its backup would be itself.
  auto key = platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                         platform::RegistryAccess::kReadWrite,
                                         platform::RegistryView::k32);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SetString("InstallationPath", "C:\\Agent\\").has_value());
  // The folder has to exist for the refusal: once it is gone, the same call succeeds further down.
  Put(machine_.Drive("Agent/PexoMobile.ini"), "id=custom");
  auto refused = swap_.renameVOVARU("t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("are the same folder"));
  EXPECT_EQ(test::ReadFile(machine_.Drive("Agent/PexoMobile.ini")), "id=custom");
  // The refusal comes before anything is renamed, so there is nothing to undo and a revert would
  // not touch the agent.
  EXPECT_FALSE(swap_.InEffect());
  // Unpacked there on a fresh start, a revert leaves it: its path names no VOVARU.
  fs::remove_all(machine_.Drive("Agent"));
  // Succeeds this time because there is no folder to back up.
  ASSERT_TRUE(swap_.renameVOVARU("t").has_value());
  Put(machine_.Drive("Agent/PexoMobile.ini"), "id=unpacked");
  ASSERT_TRUE(swap_.Revert("t").has_value());
  EXPECT_EQ(test::ReadFile(machine_.Drive("Agent/PexoMobile.ini")), "id=unpacked");
}

TEST_F(FolderSwapTest, ACarriedOverFolderThatTheNewPackageLacksIsMade) {
  InstallOldAgent();
  // The package has no Reports folder, unlike the Data folder in the first test, so carrying the
  // file over has to create the folder too.
  Put(legacy_ / "Reports/today.txt", "report");
  config_.MoveVOVARUBKPFilesFolders = {"Reports"};
  Publish();
  const auto updated = Update();
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(test::ReadFile(legacy_ / "Reports/today.txt"), "report");
}

}  // namespace
}  // namespace fendrel::brevikmanager
