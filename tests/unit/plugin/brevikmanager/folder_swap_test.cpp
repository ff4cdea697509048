// The legacy folder swap and its revert on stand-in machines: the folder
// states an update goes through, and the ways it can go wrong.

#include "plugin/brevikmanager/folder_swap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/identity.hpp"
#include "platform/registry.hpp"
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
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "DIR" : test::ReadFile(entry.path());
  }
  return tree;
}

class FolderSwapTest : public ::testing::Test {
 protected:
  FolderSwapTest()
      : machine_("folder-swap"),
        log_(test::CaptureLog("folder-swap", logger::DEBUG)),
        swap_(config_, *log_.log) {
    test::MachineTool({"init", "--force", machine_.root().string()});
    config_.BrevikSetupDir = "BrevikSetup";
    auto key = platform::RegistryKey::Create(
        platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
        platform::RegistryAccess::kReadWrite, platform::RegistryView::k32);
    EXPECT_TRUE(key.has_value());
    EXPECT_TRUE(
        key->SetString("InstallationPath", "C:\\Program Files (x86)\\VOVARU\\").has_value());
    Put(setup_ / "PexoMobile.ini", "id=setup");
  }

  void Put(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    test::WriteText(path, text);
  }
  void InstallOldAgent() const {
    Put(legacy_ / "PexoMobile.ini", "id=old");
    Put(legacy_ / "bin/agent.exe", "old agent");
    Put(legacy_ / "Data/state.db", "old state");
  }
  // The package, as its check leaves it: a new agent, and whatever `more`
  // adds after it.
  void Publish(const std::function<void(test::ArchiveMaker&)>& more = {}) const {
    fs::create_directories(checked_.parent_path());
    test::ArchiveMaker archive(checked_);
    archive.File("VOVARU/bin/agent.exe", "new agent").File("VOVARU/PexoMobile.ini", "id=package");
    if (more) more(archive);
    archive.Close();
  }
  Result<> Update(std::uint64_t maxBytes = utils::kNoUnpackedByteCap) {
    if (auto renamed = swap_.renameVOVARU("t"); !renamed) return renamed;
    if (auto unzipped =
            swap_.unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip", maxBytes);
        !unzipped) {
      return unzipped;
    }
    return swap_.moveVOVARUBKPFilesFolders("t");
  }

  test::StandInMachine machine_;
  test::CapturedLog<> log_;
  model::PluginConfig config_;
  FolderSwap swap_;
  const fs::path parent_ = machine_.Drive("Program Files (x86)");
  const fs::path legacy_ = parent_ / "VOVARU";
  const fs::path backup_ = parent_ / "VOVARUBKP";
  const fs::path setup_ = parent_ / "Talvora/BrevikSetup";
  const fs::path journal_ = parent_ / "VOVARU.swapping";
  // The checked copy of this process.
  const fs::path checked_ = parent_ / ("Talvora/plugin/fendrel/VOVARU.zip." +
                                       std::to_string(platform::CurrentProcessId()) + ".checked");
};

TEST_F(FolderSwapTest, AnUpdateKeepsTheIdentityAndCarriesTheNamedStateOver) {
  InstallOldAgent();
  Put(parent_ / "PexoMobile.ini", "left over by a run that was cut short");
  Put(backup_ / "stale.txt", "from an earlier update");
  config_.MoveVOVARUBKPFilesFolders = {"Data", "missing.cfg"};
  Publish([](test::ArchiveMaker& archive) { archive.Folder("VOVARU/Data/"); });
  const auto updated = Update();
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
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
  EXPECT_EQ(test::ReadFile(legacy_ / "PexoMobile.ini"), "id=setup");
}

TEST_F(FolderSwapTest, AFailedUnpackingIsRevertedToTheOldFolderByteForByte) {
  InstallOldAgent();
  const auto before = Tree(legacy_);
  Publish([](test::ArchiveMaker& archive) { archive.File("../outside.txt", "refused"); });
  auto updated = Update();
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().Text(), HasSubstr("Failed to unzip  package.zip file :"));
  ASSERT_TRUE(swap_.InEffect());
  ASSERT_TRUE(swap_.Revert("t").has_value());
  EXPECT_EQ(Tree(legacy_), before);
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
  const std::string mib(1 << 20, 'm');
  const struct {
    const char* name;
    std::uint64_t maxBytes;
    std::int64_t maxUnpackedSizeMiB;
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
    fs::remove_all(parent_);
    Put(setup_ / "PexoMobile.ini", "id=setup");
    InstallOldAgent();
    const auto before = Tree(legacy_);
    config_.MaxUnpackedSizeMiB = row.maxUnpackedSizeMiB;
    Publish([&](test::ArchiveMaker& archive) {
      archive.File("VOVARU/data/a.bin", mib).File("VOVARU/data/b.bin", mib);
      archive.File("VOVARU/data/c.bin", mib);
    });
    test::LieAbout(checked_, "VOVARU/data/c.bin", row.lie);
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
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_EQ(test::ReadFile(backup_ / "bin/agent.exe"), "stale");
}

TEST_F(FolderSwapTest, AnEarlierUpdatesBackupIsNoSourceOfSettingsOrState) {
  // What an update followed by an uninstall leaves: a backup and no agent.
  Put(backup_ / "PexoMobile.ini", "id=uninstalled agent");
  Put(backup_ / "Data/state.db", "uninstalled agent's state");
  config_.MoveVOVARUBKPFilesFolders = {"Data"};
  Publish();
  ASSERT_TRUE(Update().has_value());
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
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  EXPECT_EQ((*journal)->kind, SwapKind::kBackedUp);
  EXPECT_EQ((*journal)->update, "t");
  EXPECT_EQ((*journal)->step, "renamed");
  ASSERT_TRUE(swap_
                  .unzipVOVARU("t", "C:\\Program Files (x86)\\Talvora", "package.zip",
                               utils::kNoUnpackedByteCap)
                  .has_value());
  ASSERT_TRUE(swap_.Finish().has_value());
  EXPECT_FALSE(fs::exists(journal_));
  EXPECT_TRUE(swap_.InEffect());  // a failed restart still reverts
}

TEST_F(FolderSwapTest, RecoveryUndoesOnlyWhatTheJournalProvesItsOwn) {
  using Folder = std::map<std::string, std::string>;
  const Folder none, old{{"PexoMobile.ini", "id=old"}}, half{{"half.txt", "new"}},
      other{{"PexoMobile.ini", "id=installed since"}};
  const fs::path staging = legacy_.string() + ".unpacking";
  const auto id = [](const fs::path& path) {
    auto identity = platform::FileIdentity(path.string());
    return identity ? *identity : std::string("missing");
  };
  // A journal of a run that has ended, naming the folders as they are now.
  const auto journal = [&](const char* kind, bool oldIsBackup, bool newIsLegacy,
                           const char* step = "x") {
    std::string text =
        fmt::format("kind={}\r\nupdate=u1\r\nowner=4000000:gone:1\r\nstep={}\r\n", kind, step);
    if (oldIsBackup) text += "old-folder=" + id(fs::exists(backup_) ? backup_ : legacy_) + "\r\n";
    if (fs::exists(staging)) text += "staging=" + id(staging) + "\r\n";
    if (newIsLegacy) text += "new-folder=" + id(legacy_) + "\r\n";
    return text;
  };
  enum Outcome { kNothing, kRecovered, kRefused };
  struct Row {
    const char* name;
    Folder legacy;                         // VOVARU before
    bool backup;                           // the old agent in VOVARUBKP before
    bool unpacking;                        // a half-unpacked staging folder before
    std::function<std::string()> journal;  // null: none
    Outcome outcome;
    Folder after;  // VOVARU after
    bool backupAfter;
  };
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
    fs::remove_all(legacy_);
    fs::remove_all(backup_);
    fs::remove_all(staging);
    fs::remove(journal_);
    for (const auto& [name, text] : row.legacy) Put(legacy_ / name, text);
    if (row.backup) Put(backup_ / "PexoMobile.ini", "id=old");
    if (row.unpacking) Put(staging / "VOVARU/half.txt", "new");
    if (row.journal) Put(journal_, row.journal());
    auto recovered = RecoverInterruptedSwap(*log_.log, "t", [] {});
    ASSERT_EQ(recovered.has_value(), row.outcome != kRefused)
        << (recovered ? "" : recovered.error().Text());
    if (recovered) {
      EXPECT_EQ(*recovered, row.outcome == kRecovered);
    }
    if (!recovered && row.name == std::string("an owner that still runs")) {
      EXPECT_THAT(recovered.error().Text(),
                  HasSubstr("an update of the legacy agent by request u2 is under way"));
    }
    EXPECT_EQ(Tree(legacy_), row.after);
    EXPECT_EQ(fs::exists(backup_), row.backupAfter);
    EXPECT_EQ(fs::exists(staging), row.unpacking && row.outcome == kRefused);
    EXPECT_EQ(fs::exists(journal_), row.journal && row.outcome != kRecovered);
  }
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
  Put(machine_.Drive("Agent/PexoMobile.ini"), "id=custom");
  auto refused = swap_.renameVOVARU("t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("are the same folder"));
  EXPECT_EQ(test::ReadFile(machine_.Drive("Agent/PexoMobile.ini")), "id=custom");
  EXPECT_FALSE(swap_.InEffect());
  // Unpacked there on a fresh start, a revert leaves it: its path names no VOVARU.
  fs::remove_all(machine_.Drive("Agent"));
  ASSERT_TRUE(swap_.renameVOVARU("t").has_value());
  Put(machine_.Drive("Agent/PexoMobile.ini"), "id=unpacked");
  ASSERT_TRUE(swap_.Revert("t").has_value());
  EXPECT_EQ(test::ReadFile(machine_.Drive("Agent/PexoMobile.ini")), "id=unpacked");
}

TEST_F(FolderSwapTest, ACarriedOverFolderThatTheNewPackageLacksIsMade) {
  InstallOldAgent();
  Put(legacy_ / "Reports/today.txt", "report");
  config_.MoveVOVARUBKPFilesFolders = {"Reports"};
  Publish();
  const auto updated = Update();
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(test::ReadFile(legacy_ / "Reports/today.txt"), "report");
}

}  // namespace
}  // namespace fendrel::brevikmanager
