// Processes: the snapshot with executable names, the process test of the
// installer guard and the kill passes, and running programs.

#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "platform/sleep_wait.hpp"
#include "platform/system_error.hpp"
#include "plugin/utils/process_running.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/named_process.hpp"

namespace fendrel::platform {
namespace {

// Whether the process has ended: gone, or a zombie no one has reaped yet (its
// parent was this test's child, so init or nobody reaps it).
bool HasEnded(pid_t pid) {
  return ::kill(pid, 0) != 0 ||
         test::ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

// Polls until the process has ended, at most `bound`.
bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!HasEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
  return true;
}

// Polls until the file holds a line, at most 10 s; what the line says.
std::string AwaitLine(const std::filesystem::path& path) {
  for (int i = 0; i < 1000; ++i) {
    const std::string text = test::ReadFile(path);
    if (text.ends_with('\n')) return text;
    ::usleep(10'000);
  }
  return "";
}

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
    EXPECT_TRUE(EndsWithin(child, std::chrono::seconds(2)));
  }
  auto quick = RunProgram({"/bin/sh", "-c", "echo done; exit 4"}, true, std::chrono::seconds(60));
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->exit_code, 4);
  EXPECT_EQ(quick->output, "done\n");
}

// A process that waits for a program (blocked on it, or watching it while it
// runs) is killed: the program and the program it started end with it, and a
// program it started and left running does not.
TEST(Programs, AWaitedForProgramEndsWithTheProcessThatWaits) {
  test::StandInMachine machine("programs");
  const auto& folder = machine.folder();
  struct Row {
    const char* name;
    bool capture;
    std::chrono::milliseconds limit;
    bool attached;  // started attached and watched, not run
  };
  const Row rows[] = {
      {"no limit", false, kNoTimeLimit, false},
      {"captured, with a limit", true, std::chrono::minutes(10), false},
      {"started attached, watched until it ends", false, kNoTimeLimit, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pids = folder / "pids";
    const auto go = folder / "go";
    const auto alive = folder / "alive";
    for (const auto& file : {pids, go, alive}) std::filesystem::remove(file);
    // The program's pid and its child's, written whole once both run.
    const std::string program =
        fmt::format("sleep 600 & echo $$ $! > {0}.new && mv {0}.new {0}; wait", pids.string());
    // Once told to go on, it says it still runs (it gives up after about 20 s).
    const std::string left = fmt::format(
        "i=0; while [ ! -e {0} ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; "
        "[ -e {0} ] && echo alive > {1}.new && mv {1}.new {1}",
        go.string(), alive.string());
    const pid_t waiter = ::fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      (void)StartProgram({"/bin/sh", "-c", left});
      if (row.attached) {
        auto watched = StartAttachedProgram({"/bin/sh", "-c", program});
        while (watched && watched->Running()) ::usleep(10'000);
      } else {
        (void)RunProgram({"/bin/sh", "-c", program}, row.capture, row.limit);
      }
      ::_exit(0);  // only once the program has ended
    }
    std::istringstream started(AwaitLine(pids));
    pid_t shell = 0, sleeper = 0;
    started >> shell >> sleeper;
    const bool ranBefore = shell > 0 && !HasEnded(shell);

    ::kill(waiter, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(waiter, &status, 0), waiter);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(ranBefore);
    EXPECT_TRUE(EndsWithin(shell, std::chrono::seconds(10)));
    EXPECT_TRUE(EndsWithin(sleeper, std::chrono::seconds(10)));
    test::WriteText(go, "");
    EXPECT_EQ(AwaitLine(alive), "alive\n");
    ::kill(sleeper, SIGKILL);
    ::kill(shell, SIGKILL);
  }
}

// What a waited-for program started and left behind ends once the wait is
// over, as it cannot outlive the process that waited.
TEST(Programs, WhatAWaitedForProgramLeftRunningEndsWithTheWait) {
  test::StandInMachine machine("programs");
  const auto pidFile = machine.folder() / "left.pid";
  auto ran = RunProgram(
      {"/bin/sh", "-c", fmt::format("sleep 600 & echo $! > {}; exit 5", pidFile.string())}, false);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_EQ(ran->exit_code, 5);
  const pid_t left = std::stoi(test::ReadFile(pidFile));
  const bool ended = EndsWithin(left, std::chrono::seconds(10));
  EXPECT_TRUE(ended);
  if (!ended) ::kill(left, SIGKILL);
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
  struct Row {
    const char* name;
    Result<StartedProgram> (*start)(const std::vector<std::string>&);
    bool leftBehindEnds;  // what it started and left running ends once it has ended
  };
  const Row rows[] = {
      {"left to run", StartProgram, false},
      {"attached", StartAttachedProgram, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto marker = folder / "done";
    const auto go = folder / "go";
    const auto left = folder / "left.pid";
    for (const auto& file : {marker, go, left}) std::filesystem::remove(file);
    const auto script = folder / "later.sh";
    // The program goes on only once the test has seen that the start returned;
    // it leaves a program of its own running.
    test::WriteText(script,
                    "#!/bin/sh\nwhile [ ! -e \"$2\" ]; do sleep 0.01; done\n"
                    "sleep 600 & echo $! > \"$3\"\ntouch \"$1\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto program = row.start({script.string(), marker.string(), go.string(), left.string()});
    ASSERT_TRUE(program.has_value());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(program->Running());
    // On the stand-in, a wait lasts while it runs, whichever way it started.
    EXPECT_TRUE(AnyStartedProgramRunning());
    test::WriteText(go, "");
    for (int i = 0; i < 5000 && program->Running(); ++i) ::usleep(2000);
    EXPECT_FALSE(program->Running());
    EXPECT_TRUE(std::filesystem::exists(marker));
    const pid_t sleeper = std::stoi(test::ReadFile(left));
    if (row.leftBehindEnds) {
      EXPECT_TRUE(EndsWithin(sleeper, std::chrono::seconds(10)));
    } else {
      EXPECT_FALSE(HasEnded(sleeper));
    }
    ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(IsSystemError(row.start({(folder / "none").string()}).error(), kErrorFileNotFound));
    EXPECT_FALSE(row.start({}).has_value());
  }
}

TEST(Programs, FindThroughPath) {
  EXPECT_EQ(FindProgram("sh").value_or("").ends_with("/sh"), true);
  EXPECT_EQ(FindProgram("no-such-program-x"), std::nullopt);
  EXPECT_EQ(FindProgram("/bin/sh"), "/bin/sh");
  EXPECT_EQ(FindProgram(""), std::nullopt);
}

}  // namespace
}  // namespace fendrel::platform
