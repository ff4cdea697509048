// What a regeneration keeps in the update's journal, and what the recovery of
// a run cut short does with it: the REGID it cleared put back, and the agent
// resumed once the change is undone, whatever becomes of the journal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/registry.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/swap_journal.hpp"
#include "plugin/utils/locations.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A journal of a run that has ended, of a regeneration stopped at "stopped".
std::string EndedRunsJournal(std::string_view more = "") {
  return fmt::format("kind=stopped\r\nupdate=r1\r\nowner=4000000:gone:1\r\nstep=stopped\r\n{}",
                     more);
}

class RegenerationJournal : public ::testing::Test {
 protected:
  RegenerationJournal()
      : machine_("regeneration-journal"),
        log_(test::CaptureLog("regeneration-journal", logger::DEBUG)) {
    test::MachineTool({"init", "--force", machine_.root().string()});
    EXPECT_TRUE(
        Key()->SetString("InstallationPath", "C:\\Program Files (x86)\\VOVARU\\").has_value());
  }
  static Result<platform::RegistryKey> Key() {
    return platform::RegistryKey::Create(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                         platform::RegistryAccess::kReadWrite,
                                         platform::RegistryView::k32);
  }
  static std::string RegID() { return Key()->GetString("REGID").value_or("<missing>"); }
  static std::optional<SwapJournal> Journal() {
    auto read = ReadSwapJournal();
    return read ? *read : std::nullopt;
  }

  test::StandInMachine machine_;
  test::CapturedLog<> log_;
  model::PluginConfig config_;
  const fs::path journal_ = machine_.Drive("Program Files (x86)/VOVARU.swapping");
};

TEST_F(RegenerationJournal, TheClearedRegIdGoesOnlyIntoThisRunsOwnJournal) {
  EXPECT_FALSE(RecordOldRegID("123").has_value());  // no journal open
  FolderSwap run(config_, *log_.log);
  ASSERT_TRUE(run.Begin("r1").has_value());
  ASSERT_TRUE(RecordOldRegID("123").has_value());
  EXPECT_THAT(test::ReadFile(journal_), HasSubstr("\r\nold-regid=123\r\n"));
  auto journal = Journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->oldRegID, "123");
  EXPECT_EQ(journal->kind, SwapKind::kStopped);
  EXPECT_EQ(journal->step, "stopping");
  EXPECT_EQ(journal->update, "r1");
  // A text that would break the journal's lines is no REGID, and changes nothing.
  for (const std::string& text : {std::string("1\r\nkind=fresh"), std::string(300, '7')}) {
    EXPECT_FALSE(RecordOldRegID(text).has_value());
    EXPECT_EQ(Journal().value_or(SwapJournal{}).oldRegID, "123");
  }
  // Another run's journal is not this one's to write.
  test::WriteText(journal_, EndedRunsJournal());
  EXPECT_FALSE(RecordOldRegID("123").has_value());
  EXPECT_EQ(test::ReadFile(journal_), EndedRunsJournal());
  // An older journal, without the line, reads as one with nothing to put back.
  journal = Journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->oldRegID, "");
  EXPECT_EQ(journal->owner, "4000000:gone:1");
}

TEST_F(RegenerationJournal, RecoveryPutsTheClearedRegIdBackAndResumesTheAgent) {
  struct Row {
    const char* name;
    std::string journal;
    std::string regIDBefore;
    std::vector<std::vector<std::string>> faults;  // fendrel-machine commands
    const char* failure;                           // in the error; none: recovered
    std::string regIDAfter;
  };
  const std::string lockJournal = "C:\\Program Files (x86)\\VOVARU.swapping";
  const Row rows[] = {
      {"cut short once the REGID was cleared",
       EndedRunsJournal("old-regid=123\r\n"),
       "",
       {},
       nullptr,
       "123"},
      {"a REGID written since stays",
       EndedRunsJournal("old-regid=123\r\n"),
       "456",
       {},
       nullptr,
       "456"},
      {"an older journal: nothing on record", EndedRunsJournal(), "", {}, nullptr, ""},
      {"the journal cannot be removed",
       EndedRunsJournal("old-regid=123\r\n"),
       "",
       {{"lock", lockJournal, "on"}},
       "was undone, but its journal",
       "123"},
      {"the REGID cannot be written",
       EndedRunsJournal("old-regid=123\r\n"),
       "",
       {{"reg", "refuse-writes", "--32", "HKLM\\SOFTWARE\\VOVARU", "on"}},
       "was undone, but its REGID 123 could not be put back",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Key()->SetString("REGID", row.regIDBefore).has_value());
    test::WriteText(journal_, row.journal);
    for (const auto& fault : row.faults) test::MachineTool(fault);
    int resumed = 0;
    const auto resume = [&](const SwapJournal& journal) {
      ++resumed;
      return PutBackRegID(*log_.log, "t", journal.oldRegID);
    };
    auto recovered = RecoverInterruptedSwap(*log_.log, "t", {}, resume);
    // Resumed once whatever came after: the agent never stays stopped for it.
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(RegID(), row.regIDAfter);
    if (row.failure == nullptr) {
      ASSERT_TRUE(recovered.has_value()) << recovered.error().Text();
      EXPECT_TRUE(*recovered);
      EXPECT_FALSE(fs::exists(journal_));
    } else {
      ASSERT_FALSE(recovered.has_value());
      EXPECT_THAT(recovered.error().Text(), HasSubstr(row.failure));
      // Kept for the next request, which puts back what this one could not.
      EXPECT_TRUE(fs::exists(journal_));
    }
    test::MachineTool({"lock", lockJournal, "off"});
    test::MachineTool({"reg", "refuse-writes", "--32", "HKLM\\SOFTWARE\\VOVARU", "off"});
    fs::remove(journal_);
  }
}

}  // namespace
}  // namespace fendrel::brevikmanager
