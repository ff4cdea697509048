#pragma once

// The test package server (tools/package-server) run as a child process for one test:
// a folder served on 127.0.0.1 over HTTP or HTTPS, with byte ranges, digest files,
// redirect chains, error statuses, slow and broken transfers and a request log. See
// tools/package-server/routes.hpp for its routes.
//
// A test program that includes this header names the server's executable and builds it
// first:
//   target_compile_definitions(NAME PRIVATE
//     FENDREL_PACKAGE_SERVER="$<TARGET_FILE:fendrel-package-server>")
//   add_dependencies(NAME fendrel-package-server)

#ifndef FENDREL_PACKAGE_SERVER
#error "FENDREL_PACKAGE_SERVER must name the fendrel-package-server executable"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fendrel::test {

struct PackageServerOptions {
  bool tls = false;              // HTTPS with a self-signed certificate
  std::filesystem::path log;     // when set, one JSON line per request is appended to it
  int time_limit_seconds = 300;  // the server ends by itself after this long
};

class PackageServer {
 public:
  using Options = PackageServerOptions;

  // Starts the server on a free port for `root`; throws std::runtime_error when it
  // does not report its port in time.
  explicit PackageServer(const std::filesystem::path& root, Options options = {})
      : tls_(options.tls) {
    ::signal(SIGPIPE, SIG_IGN);  // a connection the server closes must not end the test
    std::vector<std::string> command{FENDREL_PACKAGE_SERVER, "--root", root.string(),
                                     "--time-limit", std::to_string(options.time_limit_seconds)};
    if (options.tls) command.push_back("--tls");
    if (!options.log.empty()) {
      command.push_back("--log");
      command.push_back(options.log.string());
    }
    Start(command);
    try {
      port_ = ReadPort();
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~PackageServer() { Stop(); }
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with Options::tls.
  std::string Url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

 private:
  static constexpr auto kStartTimeout = std::chrono::seconds(30);

  void Start(const std::vector<std::string>& command) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the package server");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // Standard error stays the test's: the server's complaints show in its output.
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
    ::close(output[1]);
    output_ = output[0];
    if (spawned != 0) {
      pid_ = -1;
      ::close(output_);
      throw std::runtime_error("cannot start " + command.front());
    }
  }

  // The "port N" line the server prints once it listens.
  int ReadPort() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the package server did not start in time");
      pollfd readable{output_, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on the package server");
      if (ready <= 0) continue;
      char buffer[256];
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) {
        throw std::runtime_error("the package server ended before it listened: " + text);
      }
      text.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    int port = 0;
    const auto digits = line.substr(std::min(line.size(), std::string_view("port ").size()));
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!line.starts_with("port ") || error != std::errc() ||
        end != digits.data() + digits.size() || port <= 0) {
      throw std::runtime_error("the package server said: " + text);
    }
    return port;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  bool tls_;
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens: one the system just gave out and took back.
inline int ClosedPort() {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw std::runtime_error("socket for a closed port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(sock);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

}  // namespace fendrel::test
