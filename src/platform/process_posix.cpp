// Host processes stand in for the Windows ones; program paths in Windows form
// are found on the stand-in machine's drives.

#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "base/winpath/winpath.hpp"
#include "platform/paths.hpp"
#include "platform/sleep_wait.hpp"
#include "platform/system_error.hpp"

extern char** environ;

namespace fendrel::platform {

struct StartedProgram::State {
  pid_t pid;
};

namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps this much of a name

std::string BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A small file of /proc, relative to the open /proc folder; empty when the
// process has gone. Read straight into the string: the listing reads a few
// files of every process on each start, so each one costs three calls.
std::string ReadProcFile(int proc, const std::string& name) {
  std::string text;
  const int fd = ::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::size_t used = 0;
  text.resize(4096);
  for (;;) {
    const ssize_t count = ::read(fd, text.data() + used, text.size() - used);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    used += static_cast<std::size_t>(count);
    if (used == text.size()) text.resize(text.size() * 2);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

// The NUL-separated fields of a cmdline or environ file.
std::vector<std::string_view> NulFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The kernel keeps the first 15 characters of the executable's file name; a
// longer name is recovered from the executable link or the first arguments
// (a script runs as its interpreter with the script as an argument).
std::string ExecutableName(int proc, const std::string& folder, const std::string& comm) {
  if (comm.size() < kCommLength) return comm;
  std::vector<std::string> candidates;
  char link[4096];
  const ssize_t length = ::readlinkat(proc, (folder + "/exe").c_str(), link, sizeof link - 1);
  if (length > 0) candidates.push_back(BaseName(std::string_view(link, length)));
  const std::string arguments = ReadProcFile(proc, folder + "/cmdline");
  const auto fields = NulFields(arguments);
  for (std::size_t i = 0; i < 2 && i < fields.size(); ++i) {
    candidates.push_back(BaseName(fields[i]));
  }
  for (const auto& candidate : candidates) {
    if (candidate.size() > comm.size() && candidate.starts_with(comm)) return candidate;
  }
  return comm;
}

// Whether the process was started with `variable` ("NAME=value") in its
// environment; false when that cannot be read (another user's process).
bool StartedWith(int proc, const std::string& folder, const std::string& variable) {
  const std::string environment = ReadProcFile(proc, folder + "/environ");
  const auto fields = NulFields(environment);
  return std::ranges::find(fields, variable) != fields.end();
}

// Parses <pid>/stat: "pid (comm) state ppid ..."; nullopt for a process that
// has ended (gone or a zombie) or that belongs to another machine.
std::optional<ProcessEntry> ReadProcess(int proc, std::uint32_t pid,
                                        const std::string& machine_variable) {
  const std::string folder = std::to_string(pid);
  if (!machine_variable.empty() && !StartedWith(proc, folder, machine_variable)) {
    return std::nullopt;
  }
  const std::string stat = ReadProcFile(proc, folder + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  std::uint32_t parent = 0;
  if (!(rest >> state >> parent) || state == 'Z' || state == 'X') return std::nullopt;
  const std::string comm = stat.substr(open + 1, close - open - 1);
  return ProcessEntry{pid, parent, ExecutableName(proc, folder, comm)};
}

Error SpawnError(int error, std::string_view program) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return MakeSystemError(kErrorFileNotFound);
    case EACCES:
    case EPERM:
      return MakeSystemError(kErrorAccessDenied);
    case ENOEXEC:
      return MakeSystemError(kErrorBadExeFormat);
    default:
      return MakeError("start {}: {}", program, std::strerror(error));
  }
}

// The host file to run for the command's program text.
Result<std::string> ProgramFile(const std::string& program) {
  const bool is_path =
      !winpath::VolumeName(program).empty() || program.find_first_of("\\/") != std::string::npos;
  if (!is_path) {
    auto found = FindProgram(program);
    if (!found) return Fail(MakeSystemError(kErrorFileNotFound));
    return *found;
  }
  auto host = HostPath(program);
  if (!host) return Fail(host.error());
  return host->string();
}

}  // namespace

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams from the null device (or the output into `output_fd`),
  // and no other descriptor of this process.
  void Streams(int output_fd) {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  void NewSession() { posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID); }
  // Into the process group `group`, so that it can be ended with what it started.
  void JoinGroup(pid_t group) {
    posix_spawnattr_setpgroup(&attributes_, group);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
  }

  Result<pid_t> Spawn(const std::string& file, const std::vector<std::string>& command) {
    // The program sees the host file as its own name, as a Windows program sees its path.
    std::vector<char*> argv{const_cast<char*>(file.c_str())};
    for (std::size_t i = 1; i < command.size(); ++i) {
      argv.push_back(const_cast<char*>(command[i].c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, file.c_str(), &actions_, &attributes_, argv.data(), environ);
    if (error != 0) return Fail(SpawnError(error, command.front()));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// A waited-for or attached program ends with this process, as a Windows job
// that kills on close ends it there. The program runs in a process group of its own, led
// by a watchdog: a forked copy of this process that only reads a pipe whose
// one write end this process holds (close-on-exec; the watchdog closes every
// other descriptor, so no program nor another watchdog keeps it open). The read
// ends when this process ends in any way, SIGKILL included, and the watchdog
// then kills its own group: the program and all it started. The watchdog's own
// membership keeps the group's id from being reused by another group, and so
// does its being this process's unreaped child for the kill done here once the
// wait is over (an attached program's: once it is seen to have ended).
// PR_SET_PDEATHSIG would not do: it reaches the direct child only,
// fires when the thread that started it ends rather than the process, and
// posix_spawn cannot set it.
class Watchdog {
 public:
  static Result<Watchdog> Start() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(MakeError("pipe: {}", std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid == 0) Watch(ends[0]);
    const int error = errno;
    ::close(ends[0]);
    if (pid < 0) {
      ::close(ends[1]);
      return Fail(MakeError("start a watchdog: {}", std::strerror(error)));
    }
    // The watchdog makes the group too; whichever call comes first, it exists
    // before the program joins it.
    ::setpgid(pid, pid);
    return Watchdog(pid, ends[1]);
  }
  Watchdog(Watchdog&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), write_end_(std::exchange(other.write_end_, -1)) {}
  Watchdog& operator=(Watchdog&&) = delete;
  ~Watchdog() { End(); }

  // The process group of the program it watches over.
  pid_t group() const { return pid_; }

  // Kills what is left of the group, the watchdog with it, and reaps the
  // watchdog.
  void End() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::close(write_end_);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    write_end_ = -1;
  }

 private:
  Watchdog(pid_t pid, int write_end) : pid_(pid), write_end_(write_end) {}

  // The watchdog's whole life; only async-signal-safe calls after the fork.
  [[noreturn]] static void Watch(int read_end) {
    ::setpgid(0, 0);
    if (read_end > 0) ::close_range(0, static_cast<unsigned>(read_end) - 1, 0);
    ::close_range(static_cast<unsigned>(read_end) + 1, ~0U, 0);
    char byte = 0;
    for (;;) {
      const ssize_t count = ::read(read_end, &byte, 1);
      if (count == 0 || (count < 0 && errno != EINTR)) break;
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
  }

  pid_t pid_;
  int write_end_;
};

// Children started and not waited for; reaped when they have ended so that
// they leave no zombie behind in a long-lived process. An attached one keeps
// its watchdog until then: its end then ends what it left in its group.
struct StartedChild {
  pid_t pid = -1;
  std::unique_ptr<Watchdog> watchdog;  // none for a program left to outlive this process
};
std::mutex started_mutex;
std::vector<StartedChild> started;

void ReapStarted() {
  std::lock_guard lock(started_mutex);
  std::erase_if(started, [](const StartedChild& child) {
    return ::waitpid(child.pid, nullptr, WNOHANG) != 0;
  });
}

// Starts the program beside this process: in a session of its own, or in the
// group of a watchdog of its own (attached).
Result<StartedProgram> Start(const std::vector<std::string>& command, bool attached) {
  if (command.empty()) return Fail(MakeSystemError(kErrorInvalidParameter));
  ReapStarted();
  auto file = ProgramFile(command.front());
  if (!file) return Fail(file.error());
  std::unique_ptr<Watchdog> watchdog;
  SpawnSetup setup;
  setup.Streams(-1);
  if (attached) {
    auto started_watchdog = Watchdog::Start();
    if (!started_watchdog) return Fail(started_watchdog.error());
    watchdog = std::make_unique<Watchdog>(std::move(*started_watchdog));
    setup.JoinGroup(watchdog->group());
  } else {
    setup.NewSession();
  }
  auto pid = setup.Spawn(*file, command);
  if (!pid) return Fail(pid.error());
  std::lock_guard lock(started_mutex);
  started.push_back({*pid, std::move(watchdog)});
  return StartedProgram(std::make_shared<StartedProgram::State>(*pid));
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

Result<int> WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Fail(MakeError("wait for process {}: {}", pid, std::strerror(errno)));
  }
  return ExitCode(status);
}

using Clock = std::chrono::steady_clock;

// No deadline at all.
constexpr Clock::time_point kNever = Clock::time_point::max();

// Milliseconds left before `deadline`, for poll(); -1 without a deadline.
int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == kNever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reads the program's output until it closes, or until the deadline.
// False when the deadline came first.
bool ReadOutput(int fd, std::string& output, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return true;
    }
  }
}

// Waits for the program's end until the deadline; nothing when it came first.
Result<std::optional<int>> WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended < 0 && errno != EINTR) {
      return Fail(MakeError("wait for process {}: {}", pid, std::strerror(errno)));
    }
    if (ended == pid) return std::optional<int>(ExitCode(status));
    if (Clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool AnyStartedProgramRunning() {
  ReapStarted();
  std::lock_guard lock(started_mutex);
  return !started.empty();
}

void AwaitStartedPrograms(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ReapStarted();
    {
      std::lock_guard lock(started_mutex);
      if (started.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// On a stand-in machine the machine's processes are those started with its
// FENDREL_MACHINE, so that machines side by side do not see (or end) each
// other's programs; without a machine every process of the host counts.
Result<std::vector<ProcessEntry>> ListProcesses() {
  const char* machine = std::getenv("FENDREL_MACHINE");
  const std::string machine_variable =
      machine != nullptr && *machine != '\0' ? std::string("FENDREL_MACHINE=") + machine : "";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Fail(MakeError("list processes: {}", std::strerror(errno)));
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (auto process =
            ReadProcess(::dirfd(proc), static_cast<std::uint32_t>(pid), machine_variable)) {
      processes.push_back(*process);
    }
  }
  ::closedir(proc);
  return processes;
}

Result<ProgramResult> RunProgram(const std::vector<std::string>& command, bool capture_output,
                                 std::chrono::milliseconds limit) {
  if (command.empty()) return Fail(MakeSystemError(kErrorInvalidParameter));
  ReapStarted();
  auto file = ProgramFile(command.front());
  if (!file) return Fail(file.error());
  int pipe_fds[2] = {-1, -1};
  if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(MakeError("pipe: {}", std::strerror(errno)));
  }
  const bool limited = limit >= std::chrono::milliseconds::zero();
  auto watchdog = Watchdog::Start();
  if (!watchdog) {
    if (capture_output) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return Fail(watchdog.error());
  }
  SpawnSetup setup;
  setup.Streams(pipe_fds[1]);
  setup.JoinGroup(watchdog->group());
  auto pid = setup.Spawn(*file, command);
  if (capture_output) ::close(pipe_fds[1]);
  if (!pid) {
    if (capture_output) ::close(pipe_fds[0]);
    return Fail(pid.error());
  }
  const Clock::time_point deadline = limited ? Clock::now() + limit : kNever;
  ProgramResult result;
  bool in_time = true;
  if (capture_output) {
    in_time = ReadOutput(pipe_fds[0], result.output, deadline);
    ::close(pipe_fds[0]);
  }
  if (!limited) {
    auto exit_code = WaitForExit(*pid);
    if (!exit_code) return Fail(exit_code.error());
    result.exit_code = *exit_code;
    return result;
  }
  if (in_time) {
    auto ended = WaitUntil(*pid, deadline);
    if (!ended) return Fail(ended.error());
    if (*ended) {
      result.exit_code = **ended;
      return result;
    }
  }
  ::kill(-watchdog->group(), SIGKILL);
  (void)WaitForExit(*pid);
  return Fail(ProgramTimedOut(command.front(), limit));
}

bool StartedProgram::Running() const {
  ReapStarted();
  std::lock_guard lock(started_mutex);
  return std::ranges::any_of(started,
                             [&](const StartedChild& child) { return child.pid == state_->pid; });
}

Result<StartedProgram> StartProgram(const std::vector<std::string>& command) {
  return Start(command, false);
}

Result<StartedProgram> StartAttachedProgram(const std::vector<std::string>& command) {
  return Start(command, true);
}

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto runnable = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    return runnable(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + std::string(name);
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace fendrel::platform
