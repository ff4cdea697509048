// Processes: the snapshot with executable names, the process test of the
// installer guard and the kill passes, and running programs.

#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_error.hpp"
#include "plugin/utils/process_running.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/named_process.hpp"

namespace fendrel::platform {
namespace {

TEST(Processes, SnapshotNamesExecutablesInFull) {
  test::StandInMachine machine("processes");
  const auto& folder = machine.folder();
  // Longer than the 15 characters the kernel keeps.
  test::NamedProcess vault(folder, "PEXOPasswordVault.exe");
  test::NamedProcess setup(folder, "IRSETUP.EXE");
  auto processes = ListProcesses();
  ASSERT_TRUE(processes.has_value());
  const auto find = [&](pid_t pid) {
    return std::ranges::find_if(*processes, [&](const ProcessEntry& p) {
      return p.pid == static_cast<std::uint32_t>(pid);
    });
  };
  ASSERT_NE(find(vault.pid()), processes->end());
  EXPECT_EQ(find(vault.pid())->executable, "PEXOPasswordVault.exe");
  EXPECT_EQ(find(vault.pid())->parent_pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(find(setup.pid()), processes->end());
  EXPECT_EQ(find(setup.pid())->executable, "IRSETUP.EXE");
}

TEST(Processes, RunningByNameMatchesPartsOfNamesInAnyCase) {
  test::StandInMachine machine("processes");
  const auto& folder = machine.folder();
  test::NamedProcess setup(folder, "IRSETUP.EXE");
  test::NamedProcess kill(folder, "PEXOKill.exe");
  struct Row {
    std::vector<std::string> names;
    bool want;
  };
  const Row rows[] = {
      {{"irsetup"}, true},           {{"YUPASetup", "WIRASetup", "irsetup"}, true},
      {{"IrSetup.exe"}, true},       {{"pexo"}, true},
      {{"kill.EXE"}, true},          {{"YUPASetup", "WIRASetup"}, false},
      {{"pexokill.exe.old"}, false}, {{}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(utils::IsProcessRunningByName(row.names), row.want)
        << fmt::format("{}", row.names.size() ? row.names[0] : "");
  }
  // A snapshot that fails finds nothing.
  const auto failing = []() -> Result<std::vector<ProcessEntry>> {
    return Fail(MakeError("no process list"));
  };
  const std::vector<std::string> names{"irsetup"};
  EXPECT_FALSE(utils::IsProcessRunningByName(names, failing));
}

TEST(Processes, EachMachineSeesOnlyItsOwn) {
  test::StandInMachine first("processes-a");
  test::NamedProcess setup(first.folder(), "IRSETUP.EXE");
  const std::vector<std::string> names{"irsetup"};
  EXPECT_TRUE(utils::IsProcessRunningByName(names));
  test::StandInMachine second("processes-b");
  EXPECT_FALSE(utils::IsProcessRunningByName(names));
}

TEST(Programs, RunWaitsCapturesAndReportsTheExitStatus) {
  test::StandInMachine machine("programs");
  const auto script = machine.Drive("Program Files (x86)/VOVARU/tool.exe");
  std::filesystem::create_directories(script.parent_path());
  test::WriteText(script,
                  "#!/bin/sh\n"
                  "printf '%s|' \"$@\"\n"
                  "echo to-stderr >&2\n"
                  "exit 3\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  // A Windows path on the machine's drive, its folder written in another case;
  // an argument with blanks stays one argument.
  auto ran =
      RunProgram({"C:\\PROGRAM FILES (X86)\\vovaru\\TOOL.EXE", "/u:C:\\a b\\x.xml", "/S"}, true);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->output, "/u:C:\\a b\\x.xml|/S|");

  auto quiet = RunProgram({script.string(), "x"}, false);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->output, "");
  EXPECT_EQ(ExitStatusError(quiet->exit_code).Text(), "exit status 3");

  for (const auto& missing :
       {std::string("C:\\VOVARU\\missing.exe"), std::string("no-such-program-x")}) {
    auto failed = RunProgram({missing}, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(IsSystemError(failed.error(), kErrorFileNotFound)) << failed.error().Text();
  }
  EXPECT_FALSE(RunProgram({}, false).has_value());
  const auto plain = machine.Drive("plain.exe");
  test::WriteText(plain, "not a program");
  std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
  EXPECT_TRUE(IsSystemError(RunProgram({"C:\\plain.exe"}, false).error(), kErrorBadExeFormat));
}

TEST(Programs, AProgramPastItsTimeLimitIsEndedWithWhatItStarted) {
  test::StandInMachine machine("programs");
  const auto pidFile = machine.folder() / "child.pid";
  // A shell whose child keeps the output open: neither may outlive the limit.
  const std::string hang =
      fmt::format("sleep 60 & echo $! > {}; echo started; wait", pidFile.string());
  for (const bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    auto ran = RunProgram({"/bin/sh", "-c", hang}, capture, std::chrono::milliseconds(300));
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().Text(), "/bin/sh did not end within 0.3 s and was ended");
    const pid_t child = std::stoi(test::ReadFile(pidFile));
    // The child was ended too (reaped by init, or a zombie for a moment).
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::kill(child, 0) != 0 ||
             test::ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z") !=
                 std::string::npos;
      if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
  }
  auto quick = RunProgram({"/bin/sh", "-c", "echo done; exit 4"}, true, std::chrono::seconds(60));
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->exit_code, 4);
  EXPECT_EQ(quick->output, "done\n");
}

TEST(Programs, ChildrenInheritNoOpenFile) {
  test::StandInMachine machine("programs");
  const auto& folder = machine.folder();
  // A descriptor left inheritable on purpose.
  const int fd = ::open((folder / "held.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  auto ran = RunProgram(
      {"/bin/sh", "-c", fmt::format("test -e /proc/self/fd/{} && echo open || echo closed", fd)},
      true);
  ::close(fd);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->output, "closed\n");
}

TEST(Programs, StartLeavesTheProgramRunning) {
  test::StandInMachine machine("programs");
  const auto& folder = machine.folder();
  const auto marker = folder / "done";
  const auto go = folder / "go";
  const auto script = folder / "later.sh";
  // The program goes on only once the test has seen that the start returned.
  test::WriteText(script, "#!/bin/sh\nwhile [ ! -e \"$2\" ]; do sleep 0.01; done\ntouch \"$1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto program = StartProgram({script.string(), marker.string(), go.string()});
  ASSERT_TRUE(program.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(program->Running());
  test::WriteText(go, "");
  for (int i = 0; i < 5000 && program->Running(); ++i) ::usleep(2000);
  EXPECT_FALSE(program->Running());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(
      IsSystemError(StartProgram({(folder / "none").string()}).error(), kErrorFileNotFound));
}

TEST(Programs, FindThroughPath) {
  EXPECT_EQ(FindProgram("sh").value_or("").ends_with("/sh"), true);
  EXPECT_EQ(FindProgram("no-such-program-x"), std::nullopt);
  EXPECT_EQ(FindProgram("/bin/sh"), "/bin/sh");
  EXPECT_EQ(FindProgram(""), std::nullopt);
}

}  // namespace
}  // namespace fendrel::platform
