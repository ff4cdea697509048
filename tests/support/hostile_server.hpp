#pragma once

// An HTTP server in the test's own process that serves the files of a folder
// as they are, except the paths told to misbehave: a body that never ends,
// sent at a chosen pace (fast, or a byte at a time as a drip), or a file's
// bytes paced. It counts the requests for each path, so that a test knows
// when a client is in the middle of one.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/files.hpp"

namespace fendrel::test {

class HostileServer {
 public:
  explicit HostileServer(std::filesystem::path root) : root_(std::move(root)) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
    server_.set_keep_alive_max_count(1);  // no idle connection delays the stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the hostile server cannot listen");
    // Bound already: a connection made before the loop starts waits for it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HostileServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The answer to `path` is 200 with a body that never ends, at this pace.
  void Endless(const std::string& path, std::uint64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rules_[path] = {bytesPerSecond, true};
  }
  // The file of `path` is sent at this pace.
  void Paced(const std::string& path, std::uint64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rules_[path] = {bytesPerSecond, false};
  }

  int Requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  // Waits until `path` has been asked for, at most `bound`; whether it was.
  bool AwaitRequest(const std::string& path, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (Requests(path) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  struct Rule {
    std::uint64_t rate = 0;  // bytes per second
    bool endless = false;
  };

  void Answer(const httplib::Request& request, httplib::Response& response) {
    std::optional<Rule> rule;
    {
      std::lock_guard lock(mutex_);
      ++requests_[request.path];
      if (const auto found = rules_.find(request.path); found != rules_.end()) rule = found->second;
    }
    if (rule && rule->endless) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this, rate = rule->rate](std::size_t, httplib::DataSink& sink) {
            return Send(std::string(Piece(rate), 'e'), rate, sink);
          });
      return;
    }
    const auto file = root_ / request.path.substr(1);
    std::error_code error;
    if (request.path.find("..") != std::string::npos ||
        !std::filesystem::is_regular_file(file, error)) {
      response.status = 404;
      return;
    }
    auto content = std::make_shared<std::string>(ReadFile(file));
    if (!rule) {
      response.set_content(*content, "application/octet-stream");
      return;
    }
    response.set_content_provider(
        content->size(), "application/octet-stream",
        [this, content, rate = rule->rate](std::size_t offset, std::size_t left,
                                           httplib::DataSink& sink) {
          return Send(content->substr(offset, std::min(left, Piece(rate))), rate, sink);
        });
  }

  // A twentieth of a second's worth, at least a byte.
  static std::size_t Piece(std::uint64_t rate) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1, 256 * 1024));
  }

  // Sends `bytes`, then waits as long as they take at `rate`; false once the
  // server stops or the client is gone.
  bool Send(const std::string& bytes, std::uint64_t rate, httplib::DataSink& sink) {
    if (stopping_ || !sink.write(bytes.data(), bytes.size())) return false;
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::microseconds(bytes.size() * 1'000'000 / std::max<std::uint64_t>(rate, 1));
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::filesystem::path root_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, int> requests_;
};

}  // namespace fendrel::test
