// Processes on Windows: the Toolhelp snapshot, and programs started with
// CreateProcessW from a quoted command line.

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/win_text.hpp"

// Need windows.h first.
#include <tlhelp32.h>

namespace fendrel::platform {
namespace {

// The null device, for the standard streams a program does not get.
win::ScopedHandle NullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return win::ScopedHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
}

struct Started {
  win::ScopedHandle process;
  win::ScopedHandle thread;  // its first thread, to resume one started suspended
  win::ScopedHandle output;  // the read end of the output pipe, when captured
};

// A job whose processes may start programs that leave it (with
// CREATE_BREAKAWAY_FROM_JOB), as an installer may mean to; `limits` added.
win::ScopedHandle MakeJob(DWORD limits) {
  win::ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION information{};
  information.BasicLimitInformation.LimitFlags = limits | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &information,
                               sizeof information)) {
    job.Reset();
  }
  return job;
}

// The job of every waited-for program: made once, and never closed here.
// However this process ends, the system closes the handle then, and the job,
// killing on close, ends every program still in it and what they started.
// Null when it cannot be made: the programs then run as they would without.
HANDLE WaitedForProgramsJob() {
  static const HANDLE job = MakeJob(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).Release();
  return job;
}

// Whether this process runs in a job (the host's, say).
bool InAJob() {
  BOOL in_job = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// Starts the program with its standard streams on the null device (or its
// output on a pipe); it inherits those handles and no other.
Result<Started> Launch(const std::vector<std::string>& command, bool capture_output, DWORD flags) {
  if (command.empty() || command.front().empty()) return Fail(MakeSystemError(kErrorFileNotFound));
  win::ScopedHandle input = NullDevice(GENERIC_READ);
  win::ScopedHandle errors = NullDevice(GENERIC_WRITE);
  win::ScopedHandle output_read, output_write;
  if (capture_output) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return Fail(win::LastError());
    output_read = win::ScopedHandle(read_end);
    output_write = win::ScopedHandle(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  } else {
    output_write = NullDevice(GENERIC_WRITE);
  }
  if (!input.valid() || !errors.valid() || !output_write.valid()) return Fail(win::LastError());

  HANDLE inherited[] = {input.get(), output_write.get(), errors.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return Fail(win::LastError());
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited, sizeof inherited, nullptr, nullptr);
  if (!listed) {
    DeleteProcThreadAttributeList(attributes);
    return Fail(win::LastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output_write.get();
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = attributes;
  std::wstring line = win::Widen(CommandLine(command));
  PROCESS_INFORMATION process{};
  const BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      flags | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                      nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) return Fail(MakeSystemError(error));
  return Started{win::ScopedHandle(process.hProcess), win::ScopedHandle(process.hThread),
                 std::move(output_read)};
}

// Lets a program started suspended run; one that cannot is ended.
Result<> Resume(Started& started) {
  if (ResumeThread(started.thread.get()) != static_cast<DWORD>(-1)) {
    started.thread.Reset();
    return {};
  }
  const Error error = win::LastError();
  TerminateProcess(started.process.get(), 1);
  WaitForSingleObject(started.process.get(), INFINITE);
  return Fail(error);
}

}  // namespace

Result<std::vector<ProcessEntry>> ListProcesses() {
  win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return Fail(win::LastError());
  std::vector<ProcessEntry> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                         static_cast<std::uint32_t>(entry.th32ParentProcessID),
                         win::Narrow(entry.szExeFile)});
  }
  return processes;
}

Result<ProgramResult> RunProgram(const std::vector<std::string>& command, bool capture_output,
                                 std::chrono::milliseconds limit) {
  // Started suspended, so that it is in the job before it can start anything.
  auto started = Launch(command, capture_output, CREATE_SUSPENDED);
  if (!started) return Fail(started.error());
  const bool limited = limit >= std::chrono::milliseconds::zero();
  HANDLE process = started->process.get();
  // Where the job cannot take it (this process runs in a job that allows no
  // nesting), it runs as it would without.
  const HANDLE job = WaitedForProgramsJob();
  const bool in_job = job != nullptr && AssignProcessToJobObject(job, process);
  // A program with a time limit also gets a job of its own, nested in that one,
  // so that it can be ended with what it started.
  win::ScopedHandle own_job;
  if (limited && in_job) {
    own_job = MakeJob(0);
    if (own_job.valid() && !AssignProcessToJobObject(own_job.get(), process)) own_job.Reset();
  }
  if (auto resumed = Resume(*started); !resumed) return Fail(resumed.error());
  const auto deadline = std::chrono::steady_clock::now() + (limited ? limit : limit.zero());
  // Milliseconds left for a wait: INFINITE without a limit.
  const auto left = [&]() -> DWORD {
    if (!limited) return INFINITE;
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 0, 60'000));
  };
  ProgramResult result;
  bool in_time = true;
  if (capture_output) {
    // Read what there is while the program runs; its end, the pipe's close or
    // the deadline stops the reading. A program it started and left holding
    // the pipe does not keep the wait going.
    char buffer[4096];
    bool exited = false;
    for (;;) {
      DWORD available = 0;
      const bool open =
          PeekNamedPipe(started->output.get(), nullptr, 0, nullptr, &available, nullptr) != 0;
      if (open && available > 0) {
        DWORD count = 0;
        if (!ReadFile(started->output.get(), buffer, std::min<DWORD>(available, sizeof buffer),
                      &count, nullptr)) {
          break;
        }
        result.output.append(buffer, count);
        continue;
      }
      if (!open || exited) break;
      const DWORD wait = left();
      if (wait == 0) {
        in_time = false;
        break;
      }
      exited = WaitForSingleObject(process, std::min<DWORD>(wait, 20)) == WAIT_OBJECT_0;
    }
  }
  if (!in_time || WaitForSingleObject(process, left()) != WAIT_OBJECT_0) {
    if (!own_job.valid() || !TerminateJobObject(own_job.get(), 1)) TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    return Fail(ProgramTimedOut(command.front(), limit));
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process, &exit_code)) return Fail(win::LastError());
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

struct StartedProgram::State {
  win::ScopedHandle process;
};

bool StartedProgram::Running() const {
  return WaitForSingleObject(state_->process.get(), 0) == WAIT_TIMEOUT;
}

// Never in the job of the waited-for programs: only those and the attached
// ones are put there. Run in a job itself (the host's, say), this process
// starts the program out of it, so that it outlives this process as it is
// meant to; a job that lets no program leave refuses that, and the program
// then stays in it.
Result<StartedProgram> StartProgram(const std::vector<std::string>& command) {
  constexpr DWORD kFlags = CREATE_NEW_PROCESS_GROUP;
  const bool in_a_job = InAJob();
  auto started = Launch(command, false, in_a_job ? kFlags | CREATE_BREAKAWAY_FROM_JOB : kFlags);
  if (!started && in_a_job && IsSystemError(started.error(), kErrorAccessDenied)) {
    started = Launch(command, false, kFlags);
  }
  if (!started) return Fail(started.error());
  return StartedProgram(
      std::make_shared<StartedProgram::State>(StartedProgram::State{std::move(started->process)}));
}

// In the job of the waited-for programs, as RunProgram puts them, so that it
// ends with this process however that ends; started suspended, so that it is
// in the job before it can start anything. Where the job cannot take it, it
// runs as it would without.
Result<StartedProgram> StartAttachedProgram(const std::vector<std::string>& command) {
  auto started = Launch(command, false, CREATE_SUSPENDED);
  if (!started) return Fail(started.error());
  const HANDLE job = WaitedForProgramsJob();
  if (job != nullptr) (void)AssignProcessToJobObject(job, started->process.get());
  if (auto resumed = Resume(*started); !resumed) return Fail(resumed.error());
  return StartedProgram(
      std::make_shared<StartedProgram::State>(StartedProgram::State{std::move(started->process)}));
}

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  wchar_t found[MAX_PATH];
  const DWORD length =
      SearchPathW(nullptr, win::Widen(name).c_str(), L".exe", MAX_PATH, found, nullptr);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return win::Narrow(std::wstring_view(found, length));
}

}  // namespace fendrel::platform
