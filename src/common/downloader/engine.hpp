#pragma once

// The download engine: one HTTP transfer to a file or into memory, on a worker
// thread of its own, resumable, with counters the caller may read at any time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error/error.hpp"
#include "common/webclient/http.hpp"

namespace fendrel::downloader::engine {

// A failure to keep the content on disk (a full disk, say): whatever the
// server answered, the file did not arrive.
class StorageFailure final : public Error::Value {
 public:
  explicit StorageFailure(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

struct Request {
  // Windows path text of the file. Ending in "\." or "\" it names a folder,
  // and the answer's Content-Disposition file name, else the last element of
  // the URL's path, names the file. Missing folders are created. A partial
  // file already there is continued from its end when the server allows it.
  std::string Destination;
  http::URL URL;
  bool NoStore = false;  // keep the content in memory instead of writing it
  http::HeaderList Header;
};

// Fails when the URL is not an absolute URL.
Result<Request> NewRequest(std::string destination, std::string_view url);

class Transfer;

struct Client {
  std::shared_ptr<http::Client> HTTPClient;
  std::string UserAgent;  // sent unless the request's headers hold one
  std::size_t BufferSize = 32768;

  std::shared_ptr<Transfer> Do(Request request) const;
};

class Transfer {
 public:
  Transfer(Client client, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Whether the transfer ended within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

  // After the end: why it failed. A status outside 200 to 299 is
  // "server returned %d %s".
  std::optional<Error> Err() const;
  // The answer's head, when one came.
  std::optional<http::Response> HTTPResponse() const;
  // The file written, as Windows path text (the destination, or the folder
  // and the name the answer gave).
  std::string Filename() const;
  // The content kept in memory (NoStore).
  Result<std::string> Bytes() const;
  // The written file, for reading.
  Result<std::unique_ptr<std::istream>> Open() const;

  // Readable while the transfer runs.
  std::int64_t BytesComplete() const { return bytes_complete_.load(); }
  std::int64_t Size() const { return size_.load(); }  // -1 while unknown
  double Progress() const;

 private:
  class Sink;
  void Run();
  void Finish(std::optional<Error> error);

  const Client client_;
  const Request request_;
  std::atomic<std::int64_t> bytes_complete_{0};
  std::atomic<std::int64_t> size_{-1};

  mutable std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  std::optional<Error> error_;
  std::optional<http::Response> response_;
  std::string filename_;
  std::filesystem::path host_path_;
  std::string memory_;
  std::thread worker_;
};

}  // namespace fendrel::downloader::engine
