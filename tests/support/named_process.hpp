#pragma once

// A real process for tests that look for programs by name.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace fendrel::test {

// A real process whose executable file is named `name` (a copy of sleep).
class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& name) {
    const auto program = folder / name;
    std::filesystem::copy_file("/bin/sleep", program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until the kernel shows the new name.
    for (int i = 0; i < 1000 && !Visible(name); ++i) ::usleep(2000);
  }
  ~NamedProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;
  pid_t pid() const { return pid_; }

  // Whether something else ended the process, waiting for that up to `wait_ms`.
  bool Ended(int wait_ms = 5000) {
    for (int i = 0; i <= wait_ms / 2 && !reaped_; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
      if (!reaped_) ::usleep(2000);
    }
    return reaped_;
  }

 private:
  bool Visible(const std::string& name) const {
    auto processes = platform::ListProcesses();
    return processes && std::ranges::any_of(*processes, [&](const platform::ProcessEntry& p) {
             return p.pid == static_cast<std::uint32_t>(pid_) && p.executable == name;
           });
  }
  pid_t pid_;
  bool reaped_ = false;
};

// Whether a process of the machine runs the program whose file is named `name`.
inline bool ProgramRuns(const std::string& name) {
  auto processes = platform::ListProcesses();
  return processes && std::ranges::any_of(*processes, [&](const platform::ProcessEntry& p) {
           return p.executable == name;
         });
}

// Waits until the program runs (`running`) or none runs any more; false when
// that took more than a minute.
inline bool AwaitProgram(const std::string& name, bool running) {
  for (int i = 0; i < 3000; ++i) {
    if (ProgramRuns(name) == running) return true;
    ::usleep(20'000);
  }
  return false;
}

}  // namespace fendrel::test
