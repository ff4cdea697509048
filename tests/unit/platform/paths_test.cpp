// Windows path texts on the stand-in machine's drives, command lines of
// argument vectors, and the fixed waits.

#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include "platform/command_line.hpp"
#include "platform/os.hpp"
#include "platform/sleep.hpp"
#include "support/machine.hpp"

namespace fendrel::platform {
namespace {

TEST(HostPath, DrivesMapIntoTheMachineMatchingExistingCase) {
  test::StandInMachine machine("paths");
  // Only this tree exists, so it alone can lend its case to a path. Names not found on disk, such
  // as vovarubkp or uninstall.xml, keep the case they were given.
  std::filesystem::create_directories(machine.Drive("Program Files (x86)/VOVARU/Uninstall"));
  const auto c = machine.root() / "drive_c";
  struct Row {
    std::string windows;
    std::filesystem::path want;
  };
  // The ".." row climbs three levels from a folder two deep and stops at the drive's root, giving
  // drive_c/Windows. Slashes of either kind separate names, trailing ones are dropped, and a UNC
  // path lands under unc/ by server and share.
  const Row rows[] = {
      {"C:\\Program Files (x86)\\VOVARU", c / "Program Files (x86)/VOVARU"},
      // Windows names match without case: an upper-cased path finds the same folder.
      {"C:\\PROGRAM FILES (X86)\\VOVARU\\UNINSTALL\\uninstall.xml",
       c / "Program Files (x86)/VOVARU/Uninstall/uninstall.xml"},
      {"c:/program files (x86)/vovarubkp", c / "Program Files (x86)/vovarubkp"},
      {"C:\\Program Files (x86)\\VOVARU\\..\\..\\..\\Windows", c / "Windows"},
      {"C:\\", c},
      {"C:", c},
      {"D:\\Apps\\VOVARU\\\\", machine.root() / "drive_d/Apps/VOVARU"},
      {"\\\\server\\share\\pkg\\VOVARU.zip", machine.root() / "unc/server/share/pkg/VOVARU.zip"},
      // Without a drive letter the text is a path of the host.
      {"../plugin/fendrel/fendrel_agent_plugin_status.json",
       "../plugin/fendrel/fendrel_agent_plugin_status.json"},
      {"..\\plugin\\fendrel\\x.json", "../plugin/fendrel/x.json"},
      {"/tmp/x", "/tmp/x"},
  };
  for (const Row& row : rows) {
    auto host = HostPath(row.windows);
    ASSERT_TRUE(host.has_value()) << row.windows;
    EXPECT_EQ(*host, row.want) << row.windows;
  }
}

// In a UNC path a ".." in place of the server or share would climb out of the unc folder, so the
// path is refused. On a drive it is held at the root instead, as the last check shows.
TEST(HostPath, NothingLeadsOutOfTheMachine) {
  test::StandInMachine machine("paths");
  for (const char* windows : {"\\\\..\\..\\etc", "\\\\host\\..\\x", "//./../x"}) {
    auto host = HostPath(windows);
    EXPECT_FALSE(host.has_value()) << windows << " gave " << host.value_or("").string();
  }
  EXPECT_EQ(HostPath("C:\\..\\..\\etc").value_or(""), machine.root() / "drive_c/etc");
}

TEST(HostPath, DrivePathWithoutMachineIsAnError) {
  ::unsetenv("FENDREL_MACHINE");
  // A drive letter has no meaning without a machine folder to map it into, and the error has to
  // name the variable to set. Relative text needs no machine and only has its backslashes turned.
  auto host = HostPath("C:\\Program Files (x86)\\VOVARU");
  ASSERT_FALSE(host.has_value());
  EXPECT_NE(host.error().Text().find("FENDREL_MACHINE"), std::string::npos) << host.error().Text();
  EXPECT_EQ(HostPath("relative\\x").value_or(""), "relative/x");
}

TEST(CommandLine, QuotesAsProgramsParseIt) {
  struct Row {
    std::vector<std::string> arguments;
    std::string want;
  };
  const Row rows[] = {
      {{"taskkill", "/im", "PEXOKill.exe", "/T", "/F"}, "taskkill /im PEXOKill.exe /T /F"},
      {{"C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe",
        "/u:C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.xml", "/S"},
       "\"C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe\" "
       "\"/u:C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.xml\" /S"},
      {{"powershell", "-nologo", "-noprofile",
        "Start-BitsTransfer -Source \"http://h/VOVARU.zip\" -Destination \"C:\\T\\VOVARU.zip\""},
       "powershell -nologo -noprofile \"Start-BitsTransfer -Source \\\"http://h/VOVARU.zip\\\" "
       "-Destination \\\"C:\\T\\VOVARU.zip\\\"\""},
      {{"a", ""}, "a \"\""},
      // Backslashes are doubled only before a quote, and before the closing one.
      {{"C:\\a b\\"}, "\"C:\\a b\\\\\""},
      {{"x\\\"y"}, "\"x\\\\\\\"y\""},
      {{"C:\\no\\blanks\\"}, "C:\\no\\blanks\\"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CommandLine(row.arguments), row.want) << row.want;
  }
}

TEST(Sleep, HookSeesTheWaitsAndAScaleOfZeroWaitsNot) {
  std::vector<std::chrono::milliseconds> waits;
  // The hook keeps a reference to waits, so it has to be cleared before that vector goes away, and
  // before the last Sleep, which is meant to go through the wait scale.
  testing::SetSleepHook([&](std::chrono::milliseconds d) { waits.push_back(d); });
  Sleep(std::chrono::seconds(10));
  Sleep(std::chrono::milliseconds(50));
  testing::SetSleepHook(nullptr);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(10),
                                                           std::chrono::milliseconds(50)}));

  test::StandInMachine machine("sleep");
  // For Sleep a scale of 0 means no wait at all, unlike the named mutex, which waits in full at
  // that scale.
  ASSERT_TRUE(standin::WriteWaitScale(machine.machine(), 0).has_value());
  Sleep(std::chrono::hours(24));  // would hang the test if the scale were ignored
}

TEST(OsFacts, ProductTypeComesFromTheMachine) {
  {
    test::StandInMachine machine("os");
    EXPECT_EQ(OsProductType().value(), ProductType::kWorkstation);
    // The type is asked for before and after this write, so an answer cached from the first call
    // would fail the test.
    ASSERT_TRUE(standin::WriteProductType(machine.machine(), ProductType::kServer).has_value());
    EXPECT_EQ(OsProductType().value(), ProductType::kServer);
    // A document edited into a wrong shape is an error, not a crash.
    for (const char* document :
         {"{\"product_type\": \"mainframe\"}", "{\"product_type\": 5}", "[]"}) {
      // Replaces the whole document: first an unknown name, then a number where text belongs, then
      // an array in place of the object.
      test::WriteText(machine.root() / "machine.json", document);
      EXPECT_FALSE(OsProductType().has_value()) << document;
    }
  }
  EXPECT_FALSE(OsProductType().has_value());  // no machine
  // Depends on the name of the test binary; renaming that target means changing this text too.
  EXPECT_TRUE(ExecutablePath().value_or("").ends_with("/platform_test"));
}

}  // namespace
}  // namespace fendrel::platform
