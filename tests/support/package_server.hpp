#pragma once

// The test package server (tools/package-server) run as a child process for one test:
// a folder served on 127.0.0.1 over HTTP or HTTPS, with byte ranges, digest files,
// redirect chains, error statuses, slow and broken transfers and a request log. See
// tools/package-server/routes.hpp for its routes.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"

namespace fendrel::test {

struct PackageServerOptions {
  bool tls = false;              // HTTPS with a self-signed certificate
  std::filesystem::path log;     // when set, one JSON line per request is appended to it
  int time_limit_seconds = 300;  // the server ends by itself after this long
  bool ignore_ranges = false;    // every range request gets the whole file (200)
};

class PackageServer {
 public:
  using Options = PackageServerOptions;

  // Starts the server on a free port for `root`; throws std::runtime_error when it
  // does not report its port in time.
  explicit PackageServer(const std::filesystem::path& root, Options options = {})
      : tls_(options.tls) {
    ::signal(SIGPIPE, SIG_IGN);  // a connection the server closes must not end the test
    std::vector<std::string> command{paths::kPackageServer, "--root", root.string(), "--time-limit",
                                     std::to_string(options.time_limit_seconds)};
    if (options.tls) command.push_back("--tls");
    if (options.ignore_ranges) command.push_back("--ignore-ranges");
    if (!options.log.empty()) {
      command.push_back("--log");
      command.push_back(options.log.string());
    }
    process_ = std::make_unique<ChildProcess>(command, root);
    port_ = ReadPort();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with Options::tls.
  std::string Url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

 private:
  // The "port N" line the server prints once it listens.
  int ReadPort() {
    const auto line = process_->ReadLine(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the package server did not report its port");
    int port = 0;
    const std::string_view digits = std::string_view(*line).substr(std::min(line->size(), 5ul));
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!line->starts_with("port ") || error != std::errc() ||
        end != digits.data() + digits.size() || port <= 0) {
      throw std::runtime_error("the package server said: " + *line);
    }
    return port;
  }

  bool tls_;
  std::unique_ptr<ChildProcess> process_;  // killed and reaped with the server
  int port_ = 0;
};

}  // namespace fendrel::test
