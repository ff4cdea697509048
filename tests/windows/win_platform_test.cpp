// The Win32 side of the platform layer, run as a Windows program. The program
// is also its own helper child: "--print-args" prints its arguments one per
// line, "--abandon NAME" takes a mutex and ends without releasing it, "--sleep
// MS" sleeps; "--record FILE [CHILD_FILE]" starts a sleeping child of its own
// (its id in CHILD_FILE), writes its own id and sleeps, "--outlive GO ALIVE"
// writes ALIVE once GO exists, and "--wait-for LIMIT_MS FILE CHILD_FILE GO
// ALIVE" starts "--outlive" and leaves it running, then waits for "--record"
// (a LIMIT_MS of "attached": starts it attached and watches it until it ends).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/servicemanager/service_manager.hpp"
#include "platform/command_line.hpp"
#include "platform/file.hpp"
#include "platform/named_mutex.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/sleep.hpp"
#include "platform/standard_streams.hpp"
#include "platform/system_error.hpp"
#include "platform/win_text.hpp"
#include "platform/win_threaded_read.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;

std::string Self() {
  return ExecutablePath().value();
}

// Starts a program directly, not through the code under test, with no handle
// of this process.
win::ScopedHandle StartDirectly(const std::vector<std::string>& command,
                                DWORD* process_id = nullptr) {
  std::wstring line = win::Widen(CommandLine(command));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return win::ScopedHandle();
  }
  CloseHandle(process.hThread);
  if (process_id != nullptr) *process_id = process.dwProcessId;
  return win::ScopedHandle(process.hProcess);
}

// Writes the text whole: what is read back is all of it or nothing.
void WriteWhole(const fs::path& file, const std::string& text) {
  const fs::path temporary = fs::path(file) += ".new";
  if (std::FILE* out = std::fopen(temporary.string().c_str(), "wb")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::error_code ignored;
    fs::rename(temporary, file, ignored);
  }
}

// The file's text once it is there, waiting at most a minute (programs start
// slowly under emulation); empty when it did not come.
std::string AwaitText(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    if (std::FILE* in = std::fopen(file.string().c_str(), "rb")) {
      char text[64] = {};
      const std::size_t count = std::fread(text, 1, sizeof text - 1, in);
      std::fclose(in);
      return std::string(text, count);
    }
    ::Sleep(20);
  }
  return "";
}

// The process whose id the text is, to wait for; invalid when it is gone.
win::ScopedHandle ProcessOf(const std::string& id) {
  const DWORD number = id.empty() ? 0 : static_cast<DWORD>(std::stoul(id));
  return win::ScopedHandle(
      number == 0 ? nullptr : OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, number));
}

bool Running(const win::ScopedHandle& process) {
  return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Waits at most a minute for the process to end.
bool Ends(const win::ScopedHandle& process) {
  return !process.valid() || WaitForSingleObject(process.get(), 60'000) == WAIT_OBJECT_0;
}

TEST(WinRegistry, The32BitViewIsWhere64BitWindowsKeepsIt) {
  const std::string path = "SOFTWARE\\FendrelWindowsTest";
  auto key = RegistryKey::Create(RegistryRoot::kLocalMachine, path, RegistryAccess::kReadWrite,
                                 RegistryView::k32);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  ASSERT_TRUE(key->SetString("InstallationPath", "C:\\VOVARU\\").has_value());
  ASSERT_TRUE(key->SetDword("Count", 7).has_value());

  auto seen =
      RegistryKey::Open(RegistryRoot::kLocalMachine, "SOFTWARE\\WOW6432Node\\FendrelWindowsTest",
                        RegistryAccess::kQuery, RegistryView::k64);
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(seen->GetString("InstallationPath").value(), "C:\\VOVARU\\");
  EXPECT_EQ(seen->GetDword("Count").value(), 7u);
  EXPECT_TRUE(IsSystemError(seen->GetString("missing").error(), kErrorFileNotFound));
  EXPECT_TRUE(IsSystemError(seen->GetString("Count").error(), kErrorUnsupportedType));
  EXPECT_TRUE(IsSystemError(seen->GetDword("InstallationPath").error(), kErrorUnsupportedType));
  // The 64-bit view of the same path holds nothing.
  EXPECT_FALSE(RegistryKey::Open(RegistryRoot::kLocalMachine, path, RegistryAccess::kQuery,
                                 RegistryView::k64)
                   .has_value());
  // A query-only key refuses writes.
  auto query = RegistryKey::Open(RegistryRoot::kLocalMachine, path, RegistryAccess::kQuery,
                                 RegistryView::k32);
  ASSERT_TRUE(query.has_value());
  EXPECT_FALSE(query->SetString("x", "y").has_value());
}

TEST(WinProcess, ArgumentsArriveWholeThroughTheCommandLine) {
  const std::vector<std::string> arguments = {"plain",      "with blank",
                                              "",           "quote\"inside",
                                              "trailing\\", "C:\\Program Files (x86)\\VOVARU\\",
                                              "ünïcode"};
  std::vector<std::string> command = {Self(), "--print-args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto run = RunProgram(command, true);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exit_code, 0);
  std::string expected;
  for (const auto& argument : arguments) expected += "[" + argument + "]\n";
  EXPECT_EQ(run->output, expected);
}

TEST(WinProcess, ExitStatusAndMissingPrograms) {
  auto exited = RunProgram({Self(), "--exit", "3"}, false);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->exit_code, 3);
  auto missing = RunProgram({"C:\\no\\such\\program.exe"}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsSystemError(missing.error(), kErrorFileNotFound) ||
              IsSystemError(missing.error(), 3));  // path not found
}

TEST(WinProcess, AProgramPastItsTimeLimitIsEnded) {
  for (const bool capture : {false, true}) {
    auto run = RunProgram({Self(), "--sleep", "60000"}, capture, std::chrono::milliseconds(300));
    ASSERT_FALSE(run.has_value());
    EXPECT_NE(run.error().Text().find("did not end within 0.3 s"), std::string::npos)
        << run.error().Text();
  }
  auto quick = RunProgram({Self(), "--exit", "4"}, true, std::chrono::seconds(60));
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->exit_code, 4);
}

// Its job ends a program past its limit with the program it started.
TEST(WinProcess, AProgramPastItsTimeLimitIsEndedWithWhatItStarted) {
  const fs::path folder = fs::temp_directory_path() / "fendrel-limit";
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto run =
      RunProgram({Self(), "--record", PathText(folder / "program"), PathText(folder / "child")},
                 false, std::chrono::seconds(8));
  ASSERT_FALSE(run.has_value());
  const std::string id = AwaitText(folder / "child");
  ASSERT_FALSE(id.empty()) << "the program recorded no child within its limit";
  win::ScopedHandle child = ProcessOf(id);
  EXPECT_TRUE(Ends(child));
  if (child.valid()) TerminateProcess(child.get(), 1);
}

// A process that waits for a program (blocked on it, or watching it while it
// runs) is killed: its job, killing on close, ends the program and the program
// that one started; a program it started and left running is out of the job
// and goes on.
TEST(WinProcess, AWaitedForProgramEndsWithTheProcessThatWaits) {
  const fs::path folder = fs::temp_directory_path() / "fendrel-job";
  struct Row {
    const char* name;
    const char* limit_ms;
  };
  const Row rows[] = {
      {"no limit", "-1"}, {"with a limit", "600000"}, {"started attached", "attached"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path go = folder / "go";
    const fs::path alive = folder / "alive";
    win::ScopedHandle waiter =
        StartDirectly({Self(), "--wait-for", row.limit_ms, PathText(folder / "program"),
                       PathText(folder / "child"), PathText(go), PathText(alive)});
    ASSERT_TRUE(waiter.valid());
    win::ScopedHandle program = ProcessOf(AwaitText(folder / "program"));
    win::ScopedHandle child = ProcessOf(AwaitText(folder / "child"));
    const bool ranBefore = Running(program) && Running(child);

    TerminateProcess(waiter.get(), 9);
    EXPECT_EQ(WaitForSingleObject(waiter.get(), 60'000), WAIT_OBJECT_0);
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(child.valid());
    EXPECT_TRUE(ranBefore);
    EXPECT_TRUE(Ends(program));
    EXPECT_TRUE(Ends(child));
    // Told to go on only now, the program left running says it still runs.
    WriteWhole(go, "");
    EXPECT_EQ(AwaitText(alive), "alive\n");
    TerminateProcess(program.get(), 1);
    TerminateProcess(child.get(), 1);
  }
}

TEST(WinFiles, AFolderWithReadOnlyFilesIsRemovedWhole) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / "fendrel-read-only";
  fs::create_directories(root / "bin");
  for (const fs::path& file : {root / "PexoMobile.ini", root / "bin" / "agent.exe"}) {
    std::FILE* out = std::fopen(file.string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
    // What unpacking an entry marked read-only leaves: the read-only attribute.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_NE(GetFileAttributesW(file.wstring().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  }
  std::error_code plain;
  fs::remove_all(root, plain);
  EXPECT_TRUE(plain) << "Windows deleted a read-only file: the test shows nothing";
  auto removed = RemoveTree(PathText(root));
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(RemoveTree(PathText(root)).has_value());  // nothing there: done
}

TEST(WinProcess, TheSnapshotShowsThisProgram) {
  auto processes = ListProcesses();
  ASSERT_TRUE(processes.has_value());
  bool found = false;
  for (const auto& process : *processes) {
    if (process.executable == "win_platform_test.exe") found = true;
  }
  EXPECT_TRUE(found);
}

// Standard input as the host gives it, an anonymous pipe, then a file: a read
// with a deadline gives up on a pipe nothing comes through, reads what did
// come, the pipe's end, and a file at once.
TEST(WinStandardInput, AReadGivesUpAtItsDeadlineOnAPipeAndNeverWaitsOnAFile) {
  using std::chrono::steady_clock;
  struct Restore {
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    ~Restore() { SetStdHandle(STD_INPUT_HANDLE, saved); }
  } restore;
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, reader));
  char buffer[64];
  auto read = ReadStandardInput(buffer, sizeof buffer,
                                steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "read standard input: timed out");
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "half", 4, &written, nullptr));
  read = ReadStandardInput(buffer, sizeof buffer, steady_clock::now());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(std::string(buffer, *read), "half");
  CloseHandle(writer);
  read = ReadStandardInput(buffer, sizeof buffer, steady_clock::now());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, 0u);
  CloseHandle(reader);

  const fs::path file = fs::temp_directory_path() / "fendrel-standard-input.txt";
  WriteWhole(file, "whole");
  const HANDLE opened = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_INPUT_HANDLE, opened);
  read = ReadStandardInput(buffer, sizeof buffer, steady_clock::now());
  CloseHandle(opened);
  fs::remove(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(std::string(buffer, *read), "whole");
}

// Input that cannot be watched for bytes is read on a thread of its own: a
// read still under way at its deadline times out and is taken up by the next
// call, so what arrives later is read whole and in order (also what one call
// has no room for), then the end.
TEST(WinStandardInput, AReadOnItsOwnThreadIsTakenUpAfterItsDeadline) {
  using std::chrono::steady_clock;
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  win::ThreadedReader threaded(reader);
  char buffer[4];
  auto read =
      threaded.Read(buffer, sizeof buffer, steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(threaded.Busy());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "halfway", 7, &written, nullptr));
  const auto later = steady_clock::now() + std::chrono::seconds(60);
  std::string got;
  while (got.size() < 7 && (read = threaded.Read(buffer, sizeof buffer, later)) && **read > 0) {
    got.append(buffer, **read);
  }
  EXPECT_EQ(got, "halfway");
  EXPECT_FALSE(threaded.Busy());
  CloseHandle(writer);
  read = threaded.Read(buffer, sizeof buffer, std::nullopt);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->value_or(99), 0u);
  CloseHandle(reader);
}

TEST(WinMutex, AnOwnerThatEndsLeavesTheMutexAbandoned) {
  const std::string name = "Local\\fendrel-windows-test-mutex";
  auto run = RunProgram({Self(), "--abandon", name}, false);
  ASSERT_TRUE(run.has_value());
  auto [mutex, error] = NamedMutex::Create(name);
  ASSERT_TRUE(static_cast<bool>(mutex));
  // The child's handle is gone with it, so this process made the mutex anew,
  // or found it abandoned while another handle kept it.
  const MutexWait wait = mutex.Wait(std::chrono::milliseconds(1000));
  EXPECT_TRUE(wait == MutexWait::kAcquired || wait == MutexWait::kAbandoned);
  mutex.Release();
}

TEST(WinMutex, AHeldMutexTimesOutForAnotherProcess) {
  const std::string name = "Local\\fendrel-windows-test-held";
  auto [mutex, error] = NamedMutex::Create(name);
  ASSERT_TRUE(static_cast<bool>(mutex));
  ASSERT_EQ(mutex.Wait(std::chrono::milliseconds(1000)), MutexWait::kAcquired);
  auto run = RunProgram({Self(), "--try", name}, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "timed out\n");
  mutex.Release();
  auto again = RunProgram({Self(), "--try", name}, true);
  EXPECT_EQ(again->output, "acquired\n");
}

// A service made with the system's own tool, then started, queried and stopped
// through the wrapper the legacy-agent passes use.
TEST(WinService, AServiceMadeWithScStartsAndStopsThroughTheWrapper) {
  const std::string name = "FendrelTestService";
  const std::string self = Self();
  const std::string image = self.substr(0, self.find_last_of('\\') + 1) + "win_test_service.exe";
  (void)RunProgram({"sc.exe", "delete", name}, true);  // left by an earlier run
  auto created = RunProgram({"sc.exe", "create", name, "binPath=", image}, true);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_EQ(created->exit_code, 0) << created->output;
  struct Deleted {
    const std::string& name;
    ~Deleted() { (void)RunProgram({"sc.exe", "delete", name}, true); }
  } deleted{name};

  auto manager = servicemanager::OpenServiceManager(name);
  ASSERT_TRUE(manager.has_value()) << manager.error().Text();
  EXPECT_FALSE(servicemanager::IsServiceRunning(*manager).value());
  ASSERT_TRUE(servicemanager::StartManagedService(*manager).has_value());
  // A start is asked for, not awaited.
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    running = servicemanager::IsServiceRunning(*manager).value_or(false);
    if (!running) Sleep(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running);
  auto query = RunProgram({"sc.exe", "query", name}, true);
  ASSERT_TRUE(query.has_value());
  EXPECT_NE(query->output.find("RUNNING"), std::string::npos) << query->output;

  auto stopped = servicemanager::StopManagedService(*manager);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(servicemanager::IsServiceRunning(*manager).value());
  servicemanager::CloseServiceManager(*manager);

  auto missing = servicemanager::OpenServiceManager("FendrelNoSuchService");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "Unable to find FendrelNoSuchService Service");
}

TEST(WinOs, FactsOfTheSystem) {
  EXPECT_FALSE(HostName().value().empty());
  EXPECT_TRUE(Self().ends_with("win_platform_test.exe")) << Self();
  auto type = OsProductType();
  ASSERT_TRUE(type.has_value()) << type.error().Text();
  EXPECT_TRUE(*type == ProductType::kWorkstation || *type == ProductType::kServer ||
              *type == ProductType::kDomainController);
}

// The time of day goes past January 2038 in the 32-bit program too, whose C
// runtime's time_t would wrap there.
TEST(WinOs, TheTimeOfDayIsReadInSixtyFourBits) {
  using namespace std::chrono;
  EXPECT_EQ(FromFileTime(0), sys_days{January / 1 / 1601});
  // 2040-02-29 12:00:00 UTC as Windows counts it.
  EXPECT_EQ(FromFileTime(138'586'032'000'000'000ULL), sys_days{February / 29 / 2040} + 12h);

  FILETIME system{};
  GetSystemTimeAsFileTime(&system);
  const auto expected = FromFileTime((static_cast<std::uint64_t>(system.dwHighDateTime) << 32) |
                                     system.dwLowDateTime);
  EXPECT_LT(abs(WallClockNow() - expected), 5s);
  EXPECT_GT(WallClockNow(), sys_days{January / 1 / 2026});
}

}  // namespace
}  // namespace fendrel::platform

int main(int argc, char** argv) {
  using namespace fendrel::platform;
  _setmode(_fileno(stdout), _O_BINARY);       // the helper's lines end in "\n" alone
  const auto arguments = ProcessArguments();  // UTF-8, unlike argv
  if (arguments.size() >= 2 && arguments[1] == "--print-args") {
    for (std::size_t i = 2; i < arguments.size(); ++i) std::printf("[%s]\n", arguments[i].c_str());
    return 0;
  }
  if (arguments.size() == 3 && arguments[1] == "--exit") return std::stoi(arguments[2]);
  if (arguments.size() == 3 && arguments[1] == "--sleep") {
    Sleep(static_cast<DWORD>(std::stoul(arguments[2])));
    return 0;
  }
  if ((arguments.size() == 3 || arguments.size() == 4) && arguments[1] == "--record") {
    if (arguments.size() == 4) {
      DWORD child = 0;
      (void)StartDirectly({Self(), "--sleep", "120000"}, &child);
      WriteWhole(arguments[3], std::to_string(child));
    }
    WriteWhole(arguments[2], std::to_string(GetCurrentProcessId()));
    ::Sleep(120'000);
    return 0;
  }
  if (arguments.size() == 4 && arguments[1] == "--outlive") {
    for (int i = 0; i < 6000 && !fs::exists(arguments[2]); ++i) ::Sleep(20);
    if (fs::exists(arguments[2])) WriteWhole(arguments[3], "alive\n");
    return 0;
  }
  if (arguments.size() == 7 && arguments[1] == "--wait-for") {
    (void)StartProgram({Self(), "--outlive", arguments[5], arguments[6]});
    const std::vector<std::string> record{Self(), "--record", arguments[3], arguments[4]};
    if (arguments[2] == "attached") {
      auto watched = StartAttachedProgram(record);
      while (watched && watched->Running()) ::Sleep(20);
      return 0;
    }
    const long long limit = std::stoll(arguments[2]);
    (void)RunProgram(record, false, limit < 0 ? kNoTimeLimit : std::chrono::milliseconds(limit));
    return 0;
  }
  if (arguments.size() == 3 && arguments[1] == "--abandon") {
    auto [mutex, error] = NamedMutex::Create(arguments[2]);
    (void)mutex.Wait(std::chrono::milliseconds(1000));
    std::_Exit(0);
  }
  if (arguments.size() == 3 && arguments[1] == "--try") {
    auto [mutex, error] = NamedMutex::Create(arguments[2]);
    const bool acquired = mutex.Wait(std::chrono::milliseconds(100)) == MutexWait::kAcquired;
    std::printf(acquired ? "acquired\n" : "timed out\n");
    if (acquired) mutex.Release();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
