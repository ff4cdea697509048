#pragma once

// What the package server answers. Every request, whatever its method, goes through
// one dispatcher:
//   /files/PATH              the file PATH under the root folder, with one byte range a
//                            request ("bytes=A-B", "bytes=A-", "bytes=-N"; a list of several
//                            is not taken and the whole file goes out);
//                            PATH.MD5, PATH.SHA1 and PATH.SHA256 give the digest of PATH
//                            when no file of that name exists; query parameters
//                            disposition=NAME, status=N, answer=N (the file under status
//                            N), rate=BYTES_PER_SECOND, cut=N and hold=FILE change the answer;
//                            a file PATH.unavailable holding N fails the next N requests
//                            for PATH with 503; a file PATH.ignore-ranges (or the server's
//                            --ignore-ranges) makes every range request for PATH get the
//                            whole file with 200
//   /sent                    the body bytes sent so far of each PATH under /files/, as a
//                            JSON object {"PATH": N}; /sent?reset=1 clears the counts after
//                            answering
//   /status/N/...            status N
//   /redirect/N/REST         302 to /redirect/N-1/REST, and at 0 the answer for /REST
//   /absolute-redirect/N/REST the same with absolute locations
//   /echo                    the request itself as JSON
// and each request is appended to the request log, when there is one, as the same JSON.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fendrel::package_server {

// One JSON line per request, flushed at once so that a test reads it while the
// server runs.
class RequestLog {
 public:
  static std::expected<std::unique_ptr<RequestLog>, std::string> Open(
      const std::filesystem::path& path);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void Append(const std::string& line);

 private:
  explicit RequestLog(std::FILE* file) : file_(file) {}

  std::mutex mutex_;
  std::FILE* file_;
};

// The body bytes sent of each file, by its path under /files/.
class SentCounts {
 public:
  void Add(const std::string& path, std::uint64_t bytes);
  // The counts as a JSON object; with `reset` they start again from nothing.
  std::string Json(bool reset);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> bytes_;
};

struct Settings {
  std::filesystem::path root;
  // "http://127.0.0.1:PORT" or "https://...": the start of absolute redirect locations.
  std::string origin;
  RequestLog* log = nullptr;  // none: requests are not logged
  // Set when the server stops: held and paced transfers give up.
  const std::atomic<bool>* stopping = nullptr;
  SentCounts* sent = nullptr;  // none: nothing is counted
  bool ignore_ranges = false;  // every range request gets the whole file (200)
};

// Routes every method and path of `server` to the dispatcher. `settings` and what it
// points to must outlive the server.
void InstallRoutes(httplib::Server& server, const Settings& settings);

}  // namespace fendrel::package_server
