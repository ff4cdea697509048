#pragma once

// A program run as its real caller runs it: its arguments, a
// working folder, bytes on its standard input, its standard output read back.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fendrel::test {

// What the program is given as standard input and output; by default a
// blocking pipe each, as a host gives them.
struct ChildStreams {
  enum class Kind { kPipe, kNonBlockingPipe, kClosed };
  Kind input = Kind::kPipe;
  Kind output = Kind::kPipe;
  // When not empty, standard input is this path opened with `inputFlags` instead.
  std::filesystem::path inputPath;
  int inputFlags = O_RDONLY;
  // Whether the output pipe is shrunk to one page and filled before the
  // program starts, so its first write finds it full. The filler is read back
  // first.
  bool outputFull = false;
};

class ChildProcess {
 public:
  // Starts `command` in `folder`; what it writes on standard error is dropped.
  ChildProcess(const std::vector<std::string>& command, const std::filesystem::path& folder,
               const ChildStreams& streams = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end the test
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe for a child process");
    }
    using Kind = ChildStreams::Kind;
    if (streams.input == Kind::kNonBlockingPipe) ::fcntl(input[0], F_SETFL, O_NONBLOCK);
    if (streams.output == Kind::kNonBlockingPipe) ::fcntl(output[1], F_SETFL, O_NONBLOCK);
    if (streams.outputFull) {
      const int size = ::fcntl(output[1], F_SETPIPE_SZ, 4096);
      const std::string filler(static_cast<std::size_t>(std::max(size, 0)), 'f');
      if (size <= 0 || ::write(output[1], filler.data(), filler.size()) != size) {
        throw std::runtime_error("cannot fill the output pipe");
      }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!streams.inputPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 0, streams.inputPath.c_str(), streams.inputFlags,
                                       0);
    } else if (streams.input == Kind::kClosed) {
      posix_spawn_file_actions_addclose(&actions, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    }
    if (streams.output == Kind::kClosed) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The program starts with SIGPIPE as its caller would leave it, not ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (spawned != 0) {
      ::close(input_);
      ::close(output_);
      throw std::runtime_error("cannot start " + command.front());
    }
  }
  ~ChildProcess() {
    CloseInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes the bytes and closes the standard input.
  void Send(const std::string& bytes) {
    Write(bytes);
    CloseInput();
  }
  // Writes the bytes and leaves the standard input open.
  void Write(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::write(input_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) break;  // the program stopped reading
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next line the program writes (without its line feed), waiting at most
  // `timeout`; nullopt when none came in time or the output ended first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{output_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return std::nullopt;
      if (ready <= 0) continue;
      char buffer[256];
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }

  // Stops reading the program's output: its next write finds no reader.
  void CloseOutput() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  // Whether the program has written something or ended its output.
  bool HasOutput() const {
    pollfd readable{output_, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (waited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    waited_ = true;  // ended: its status is kept for Finish
    return false;
  }

  // Everything the program writes until it ends, and its exit code.
  struct Outcome {
    int exit_code = -1;
    std::string output;
  };
  Outcome Finish() {
    CloseInput();
    Outcome outcome;
    outcome.output = std::move(pending_);
    char buffer[4096];
    for (ssize_t n; output_ >= 0 && (n = ::read(output_, buffer, sizeof buffer)) > 0;) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    if (!waited_) ::waitpid(pid_, &status_, 0);
    waited_ = true;
    outcome.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return outcome;
  }

 private:
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::string pending_;  // read by ReadLine, not yet handed out
};

}  // namespace fendrel::test
