// The uninstall data rewrite on a realistic data file, on a stand-in machine.

#include "plugin/brevikmanager/uninstall_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/build_paths.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::brevikmanager {
namespace {

namespace fs = std::filesystem;

class UninstallDataTest : public ::testing::Test {
 protected:
  UninstallDataTest() : machine_("uninstall-data") { fs::create_directories(file_.parent_path()); }
  Result<> Rewrite() {
    return updateUninstallXML(*log_.log, "t", "C:\\Program Files (x86)\\VOVARU");
  }

  test::StandInMachine machine_;
  test::CapturedLog<> log_ = test::CaptureLog("uninstall-data", logger::DEBUG);
  // Computed from machine_, so it must be declared after it.
  const fs::path file_ = machine_.Drive("Program Files (x86)/VOVARU/Uninstall/uninstall.xml");
};

TEST_F(UninstallDataTest, AFolderMovedFromDToCIsRecordedWhereItNowLives) {
  fs::copy_file(fs::path(test::paths::kFixturesDir) / "uninstall_moved_from_d.xml", file_);
  ASSERT_TRUE(Rewrite().has_value());
  // The whole text is compared, so indentation, the escaped &amp; and the empty elements written
  // as a pair of tags count too. The data file, the executable, the support files and the session
  // variables name C:, while the entries under UninstallFiles keep their D: paths.
  EXPECT_EQ(
      test::ReadFile(file_),
      "<SUF70UninstallData>\n"
      " <DataFilePath>C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.dat</DataFilePath>\n"
      " <EXELocation>C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe</EXELocation>\n"
      " <AppShortcutFolderPath>C:\\ProgramData\\Microsoft\\Windows\\Start "
      "Menu\\Programs\\Brevik</AppShortcutFolderPath>\n"
      " <UninstallReverseOrder>1</UninstallReverseOrder>\n"
      " <UninstallFiles>\n"
      "  <File>\n"
      "   <Filename>D:\\Brevik\\VOVARU\\PEXOAgent.exe</Filename>\n"
      "   <DecrementUsageCount>0</DecrementUsageCount>\n"
      "   <UnregisterCOM>0</UnregisterCOM>\n"
      "   <UnregisterFont>0</UnregisterFont>\n"
      "   <FontDesc></FontDesc>\n"
      "   <BackupFile></BackupFile>\n"
      "  </File>\n"
      "  <File>\n"
      "   <Filename>D:\\Brevik\\VOVARU\\PEXOHook &amp; Co.dll</Filename>\n"
      "   <DecrementUsageCount>1</DecrementUsageCount>\n"
      "   <UnregisterCOM>1</UnregisterCOM>\n"
      "   <UnregisterFont>0</UnregisterFont>\n"
      "   <FontDesc></FontDesc>\n"
      "   <BackupFile>D:\\Backup\\PEXOHook.dll</BackupFile>\n"
      "  </File>\n"
      " </UninstallFiles>\n"
      " <UninstallSupportFiles>\n"
      "  <Filename>C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe</Filename>\n"
      "  <Filename>C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.dat</Filename>\n"
      " </UninstallSupportFiles>\n"
      " <SessionVars>\n"
      "  <Var>\n"
      "   <Name>%ProductName%</Name>\n"
      "   <Value>Brevik Agent</Value>\n"
      "  </Var>\n"
      "  <Var>\n"
      "   <Name>%AppDrive%</Name>\n"
      "   <Value>C:</Value>\n"
      "  </Var>\n"
      "  <Var>\n"
      "   <Name>%UninstallPath%</Name>\n"
      "   <Value>C:\\Program Files (x86)\\VOVARU\\Uninstall</Value>\n"
      "  </Var>\n"
      "  <Var>\n"
      "   <Name>%VOVARUPath%</Name>\n"
      "   <Value>C:\\Program Files (x86)\\VOVARU</Value>\n"
      "  </Var>\n"
      "  <Var>\n"
      "   <Name>%SystemDrive%</Name>\n"
      "   <Value>C:</Value>\n"
      "  </Var>\n"
      " </SessionVars>\n"
      "</SUF70UninstallData>\n");
  // Nothing temporary may remain beside the data file after a successful rewrite.
  EXPECT_EQ(test::TemporaryFiles(file_.parent_path()), std::vector<std::string>{});
  EXPECT_THAT(log_.lines->text,
              testing::HasSubstr("Uninstallation support filename : C:\\Program Files "
                                 "(x86)\\VOVARU\\Uninstall\\uninstall.dat"));
}

// Both locations are required, and a file lacking either is refused before anything is written.
// The row with another root has a DataFilePath and is refused for its absent EXELocation. The file
// cut short contains both elements but fails earlier, while being parsed.
TEST_F(UninstallDataTest, FilesThatCannotBeRewrittenStayAsTheyWere) {
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"no DataFilePath", "<SUF70UninstallData><EXELocation>x</EXELocation></SUF70UninstallData>",
       "Error DataFilePath not found"},
      {"no EXELocation", "<SUF70UninstallData><DataFilePath>x</DataFilePath></SUF70UninstallData>",
       "Error exe location not found"},
      {"another root", "<Other><DataFilePath>x</DataFilePath></Other>",
       "Error exe location not found"},
      {"not XML", "SUF70 uninstall data\n", "Error reading xml file "},
      {"cut short", "<SUF70UninstallData><DataFilePath>x</DataFilePath><EXELocation>y",
       "Error reading xml file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteText(file_, c.content);
    auto rewritten = Rewrite();
    ASSERT_FALSE(rewritten.has_value());
    // Only the beginning is compared, because the reading errors go on with a detail after the
    // fixed text.
    EXPECT_THAT(rewritten.error().Text(), testing::StartsWith(c.error));
    // Compared with the text written for this row, so even a change of layout would count as a
    // rewrite.
    EXPECT_EQ(test::ReadFile(file_), c.content);
  }
  // The folder stays and just the file goes, so the error comes from opening the file and differs
  // from the one for unreadable content.
  fs::remove(file_);
  auto missing = Rewrite();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), testing::StartsWith("Error opening xml file "));
}

}  // namespace
}  // namespace fendrel::brevikmanager
