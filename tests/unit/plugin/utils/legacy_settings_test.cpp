// The legacy agent's settings files: what the plug-in reads and writes in them.

#include "plugin/utils/legacy_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/logger/logger.hpp"
#include "support/files.hpp"
#include "support/memory_stream.hpp"

namespace fendrel::utils {
namespace {

// Checks the INI readers and writers by comparing whole files byte for byte, so that comments,
// line endings, key order and foreign sections are covered along with the changed key. Each test
// has a scratch folder of its own, filled through Write, which returns the path the functions
// take. Log lines go to a memory stream, where the last test looks for the read errors. SetUp
// connects that stream before the test body runs, and TearDown removes the folder with whatever
// the test left in it.
class LegacySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config config;
    config.Destination = logger::DISCARD;
    // The writer is set on the log that Update returns, so Update has to come first.
    logger::Update(config).log->SetWriter(lines_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    const auto path = folder_ / name;
    test::WriteText(path, text);
    return path.string();
  }

  std::filesystem::path folder_ = test::ScratchFolder("legacy-settings");
  std::shared_ptr<test::MemoryStream> lines_ = std::make_shared<test::MemoryStream>();
};

TEST_F(LegacySettingsTest, AgentTypeIsReadOnlyFromMachineInfo) {
  // The file has CRLF line ends, and the value must come back without the carriage return.
  EXPECT_EQ(ReadMobileINIAgentType(Write("a.ini", "[MACHINE_INFO]\r\nAgentType=WIRA\r\n")), "WIRA");
  const std::string no_section = Write("b.ini", "[OTHER]\nAgentType=WIRA\n");
  EXPECT_FALSE(ReadMobileINIAgentType(no_section).has_value());
  EXPECT_EQ(test::ReadFile(no_section), "[OTHER]\nAgentType=WIRA\n");  // nothing created
  // The section is there but the key is not, which is an error too and not an empty type.
  EXPECT_FALSE(ReadMobileINIAgentType(Write("c.ini", "[MACHINE_INFO]\nType=WIRA\n")).has_value());
  EXPECT_FALSE(ReadMobileINIAgentType((folder_ / "missing.ini").string()).has_value());
}

TEST_F(LegacySettingsTest, AligningTheAgentTypeChangesThatKeyAlone) {
  struct Row {
    const char* name;
    std::string text;
    bool changed;
    std::string after;
  };
  // The flag tells whether the file was changed. YUPA becomes WIRA and gives true; a type that
  // already matches gives false, and so does a missing one, which is not added.
  const Row rows[] = {
      {"already the edition", "[MACHINE_INFO]\r\nAgentType=WIRA\r\nRegisterID=E1\r\n", false,
       "[MACHINE_INFO]\r\nAgentType=WIRA\r\nRegisterID=E1\r\n"},
      {"the other edition", "; kept\r\n[MACHINE_INFO]\r\nAgentType=YUPA\r\nRegisterID=E1\r\n", true,
       "; kept\r\n[MACHINE_INFO]\r\nAgentType=WIRA\r\nRegisterID=E1\r\n"},
      {"no AgentType: it names nothing", "[MACHINE_INFO]\r\nRegisterID=E1\r\n", false,
       "[MACHINE_INFO]\r\nRegisterID=E1\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Write("PexoMobile.ini", row.text);
    auto aligned = AlignMobileINIAgentType(path, "WIRA");
    ASSERT_TRUE(aligned.has_value()) << aligned.error().Text();
    EXPECT_EQ(*aligned, row.changed);
    // Compared in every row, so a false result also proves that the file kept its bytes.
    EXPECT_EQ(test::ReadFile(path), row.after);
  }
  EXPECT_FALSE(AlignMobileINIAgentType((folder_ / "missing.ini").string(), "WIRA").has_value());
  // The failed call must not leave a new file behind, which later reads would take for real
  // settings.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing.ini"));
}

TEST_F(LegacySettingsTest, ResettingTheRegisterIdClearsTheAgentsIdAndGivesTheMachineName) {
  // MachineName refers to another key: %(Host)s stands for the value of Host, here PC01.
  const std::string path = Write("PexoMobile.ini",
                                 "; agent\r\n[MACHINE_INFO]\r\nAgentType=YUPA\r\nDCRegId=4711\r\n"
                                 "MachineName=%(Host)s\r\nHost=PC01\r\n");
  // The returned name is resolved to PC01, while the file below keeps the reference as written.
  // DCRegId=4711 is emptied but its line stays, and the new RegisterID goes to the end of the
  // section with the file's CRLF.
  EXPECT_EQ(ResetMobileINIRegisterID(path, "E7_1"), "PC01");
  EXPECT_EQ(test::ReadFile(path),
            "; agent\r\n[MACHINE_INFO]\r\nAgentType=YUPA\r\nDCRegId=\r\nMachineName=%(Host)s\r\n"
            "Host=PC01\r\nRegisterID=E7_1\r\n");

  // Without the section: added, with an empty machine name.
  const std::string bare = Write("bare.ini", "[OTHER]\nx=1\n");
  // An empty name is a success here, not an error; the section is written with the LF line ends
  // this file uses.
  EXPECT_EQ(ResetMobileINIRegisterID(bare, "E7_2"), "");
  EXPECT_EQ(test::ReadFile(bare),
            "[OTHER]\nx=1\n[MACHINE_INFO]\nDCRegId=\nRegisterID=E7_2\nMachineName=\n");
}

TEST_F(LegacySettingsTest, TheDeviceListGetsTheRegistrationIdOfItsMachine) {
  const std::string path = Write("DeviceList.ini", "[PC01]\nRegID=1\n[PC02]\nRegID=2\n");
  ASSERT_TRUE(UpdateDeviceListINIRegID(path, "PC02", "99").has_value());
  // PC03 has no section yet, so one is appended, while PC02 above has its value replaced in place
  // and PC01 stays untouched.
  ASSERT_TRUE(UpdateDeviceListINIRegID(path, "PC03", "7").has_value());
  EXPECT_EQ(test::ReadFile(path), "[PC01]\nRegID=1\n[PC02]\nRegID=99\n[PC03]\nRegID=7\n");
}

TEST_F(LegacySettingsTest, TheAgentTypeComesWithARegisterIdOfPrefixAndSeconds) {
  const std::string path = Write("PexoMobile.ini", "[OTHER]\nx=1\n");
  // Taken before and after the call, in whole seconds as in the ID, so the check holds even when
  // the second changes in between.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(UpdateMobileINIAgentType(path, "WIRA", "E1").has_value());
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::smatch match;
  const std::string text = test::ReadFile(path);
  // regex_match must cover the whole text, so an extra key or line fails. The group catches the
  // digits after "E1_", for example 1700000000 in RegisterID=E1_1700000000.
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("\\[OTHER\\]\nx=1\n\\[MACHINE_INFO\\]\nDCRegId="
                                          "\nRegisterID=E1_([0-9]+)\nAgentType=WIRA\n")))
      << text;
  const long long seconds = std::stoll(match[1]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST_F(LegacySettingsTest, AFileThatCannotBeReadIsLoggedNeverPrinted) {
  const std::string missing = (folder_ / "missing.ini").string();
  ::testing::internal::CaptureStdout();
  // The three calls each fail on the same missing file and must each log it; stdout is captured
  // around them to show that nothing is printed there.
  EXPECT_FALSE(ResetMobileINIRegisterID(missing, "E1_1", "txn-ini").has_value());
  EXPECT_FALSE(UpdateDeviceListINIRegID(missing, "PC01", "1", "txn-ini").has_value());
  EXPECT_FALSE(UpdateMobileINIAgentType(missing, "YUPA", "E1", "txn-ini").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string expected =
      "ERROR  ErrReadPexoMobileINI Fail to read  pexomobile ini file: open ";
  std::size_t count = 0;
  // Each search starts one character after the last hit, so the loop moves on and ends at npos.
  for (auto at = lines_->text.find(expected); at != std::string::npos;
       at = lines_->text.find(expected, at + 1)) {
    ++count;
  }
  // One line for each call: fewer would mean a silent failure, more a doubled report.
  EXPECT_EQ(count, 3u) << lines_->text;
  // The transaction ID passed as the last argument has to reach the log line.
  EXPECT_NE(lines_->text.find(" txn-ini "), std::string::npos);
}

}  // namespace
}  // namespace fendrel::utils
