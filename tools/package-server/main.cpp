// fendrel-package-server: serves a folder on the loopback interface for the tests of
// the downloads, over HTTP or HTTPS, and stops by itself after a time limit. It prints
// "port N" on its standard output once it accepts connections, and nothing else.

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "routes.hpp"
#include "self_signed.hpp"

namespace {

using fendrel::package_server::InstallRoutes;
using fendrel::package_server::MakeSelfSigned;
using fendrel::package_server::RequestLog;
using fendrel::package_server::Settings;

// Enough workers for the transfers a test keeps waiting at the same time.
constexpr std::size_t kWorkers = 64;
// Slow clients and paced transfers wait this long for the other side.
constexpr time_t kSocketTimeoutSeconds = 60;
// After the time limit, connections in progress get this long to end.
constexpr auto kStopGrace = std::chrono::seconds(10);

// Waits for SIGINT or SIGTERM, at most `seconds`.
void AwaitStopSignal(const sigset_t& signals, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        .tv_sec = static_cast<time_t>(whole.count()),
        .tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - whole).count())};
    if (::sigtimedwait(&signals, nullptr, &wait) >= 0) return;  // asked to stop
    if (errno != EAGAIN && errno != EINTR) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Serves a folder on 127.0.0.1 for tests: byte ranges, digest files, redirects, error "
      "statuses, slow and broken transfers, a log of the requests."};
  std::filesystem::path root;
  int port = 0;
  bool tls = false;
  int time_limit = 300;
  std::filesystem::path log_path;
  bool ignore_ranges = false;
  app.add_option("--root", root, "The folder served under /files/")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--port", port, "The port, 0 for any free one")->check(CLI::Range(0, 65535));
  app.add_flag("--tls", tls, "HTTPS with a self-signed certificate for localhost and 127.0.0.1");
  app.add_option("--time-limit", time_limit, "Seconds after which the server stops")
      ->check(CLI::Range(1, 24 * 60 * 60));
  app.add_option("--log", log_path, "A file to append one JSON line per request to");
  app.add_flag("--ignore-ranges", ignore_ranges,
               "Answer every range request with the whole file (200)");
  CLI11_PARSE(app, argc, argv);

  // A client that goes away must not end the server; the stop signals are awaited below.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<RequestLog> log;
  if (!log_path.empty()) {
    auto opened = RequestLog::Open(log_path);
    if (!opened) {
      fmt::print(stderr, "{}\n", opened.error());
      return 1;
    }
    log = std::move(*opened);
  }

  std::unique_ptr<httplib::Server> server;
  if (tls) {
    const auto certificate = MakeSelfSigned();
    if (!certificate) {
      fmt::print(stderr, "cannot make a certificate: {}\n", certificate.error());
      return 1;
    }
    // The server's TLS context holds its own references to both.
    server = std::make_unique<httplib::SSLServer>(certificate->certificate.get(),
                                                  certificate->key.get());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    fmt::print(stderr, "cannot set up the server\n");
    return 1;
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A head and a body written apart must not wait for the client's delayed
  // acknowledgement (about 40 ms an answer on a kept connection), as they do
  // not from the web servers packages are published on.
  server->set_tcp_nodelay(true);
  server->set_read_timeout(kSocketTimeoutSeconds);
  server->set_write_timeout(kSocketTimeoutSeconds);

  const int bound = port == 0 ? server->bind_to_any_port("127.0.0.1")
                              : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    fmt::print(stderr, "cannot listen on 127.0.0.1:{}\n", port);
    return 1;
  }

  std::atomic<bool> stopping = false;
  fendrel::package_server::SentCounts sent;
  const Settings settings{.root = root,
                          .origin = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", bound),
                          .log = log.get(),
                          .stopping = &stopping,
                          .sent = &sent,
                          .ignore_ranges = ignore_ranges};
  InstallRoutes(*server, settings);

  std::promise<void> listened;
  auto ended = listened.get_future();
  std::thread serving([&] {
    server->listen_after_bind();
    listened.set_value();
  });
  // The socket listens already: connections made from now on wait to be accepted.
  fmt::print("port {}\n", bound);
  std::fflush(stdout);

  AwaitStopSignal(stop_signals, time_limit);
  stopping = true;
  // stop() only works once the server runs.
  while (!server->is_running() &&
         ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  server->stop();
  if (ended.wait_for(kStopGrace) != std::future_status::ready) {
    // A connection still busy: its worker cannot be joined, so leave without it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  serving.join();
  return 0;
}
