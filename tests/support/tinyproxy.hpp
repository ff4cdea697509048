#pragma once

// An HTTP proxy for one test: tinyproxy in the foreground on a free loopback port,
// with its configuration and log in a scratch folder. It forwards plain requests,
// tunnels CONNECT to any port and, given a user, asks for Basic credentials (407).

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"

namespace fendrel::test {

struct TinyproxyOptions {
  // When set, every request must carry these Basic credentials. Neither may hold
  // blanks or quotes.
  std::string user;
  std::string password;
};

class Tinyproxy {
 public:
  using Options = TinyproxyOptions;

  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  // Throws std::runtime_error when the proxy does not accept connections in time.
  explicit Tinyproxy(Options options = {}) : folder_(NewFolder()) {
    for (const auto& word : {options.user, options.password}) {
      if (word.find_first_of(" \t\r\n\"'") != std::string::npos) {
        throw std::invalid_argument("tinyproxy credentials without blanks or quotes");
      }
    }
    // The port is free when chosen but may be taken before the proxy binds it: a few tries.
    for (int attempt = 0; attempt < 3 && !Start(options); ++attempt) {
    }
    if (!process_) throw std::runtime_error("tinyproxy did not start:\n" + LogText());
  }
  ~Tinyproxy() {
    process_.reset();  // killed and reaped
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the proxy logged, for a failing test to show.
  std::string LogText() const { return ReadFile(folder_ / "tinyproxy.log"); }

 private:
  static constexpr auto kStartTimeout = std::chrono::seconds(10);

  bool Start(const Options& options) {
    port_ = ClosedPort();
    const auto config = folder_ / "tinyproxy.conf";
    // With no ConnectPort line CONNECT reaches every port. User and Group name the
    // account the tests run as: root keeps being root instead of switching to an
    // account that could not write the log here, and others are not switched at all.
    std::string text =
        "Listen 127.0.0.1\n"
        "Port " +
        std::to_string(port_) +
        "\n"
        "Timeout 60\n"
        "Allow 127.0.0.1\n"
        "DisableViaHeader Yes\n"
        "LogLevel Info\n"
        "LogFile \"" +
        (folder_ / "tinyproxy.log").string() +
        "\"\n"
        "User " +
        std::to_string(::geteuid()) +
        "\n"
        "Group " +
        std::to_string(::getegid()) + "\n";
    if (!options.user.empty()) text += "BasicAuth " + options.user + " " + options.password + "\n";
    WriteText(config, text);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kProgram, "-d", "-c", config.string()}, folder_);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port_)) return true;
      if (!process_->Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.reset();
    return false;
  }

  // Each proxy of a test has a folder of its own.
  static std::filesystem::path NewFolder() {
    static int made = 0;
    return ScratchFolder("tinyproxy" + std::to_string(++made));
  }

  std::filesystem::path folder_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace fendrel::test
