/*
 * Downloads one URL into a file or into memory on a worker thread, while other threads wait for
 * the end and read the outcome. Constructing a Transfer starts Run, which finds where a partial
 * file ends, sends the GET and hands the client a Sink. The Sink judges the head in Begin, stores
 * the body in Write and flushes the rest in Close. Run then boils the exchange, the close and the
 * status down to one outcome for Finish, which wakes the waiters. The mutex guards names, answer,
 * memory content and outcome; the two counters are atomics, so progress is polled without it.
 */
#include "common/downloader/engine.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/http_grammar.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

namespace fendrel::downloader::engine {
namespace {

// An empty destination counts as a folder too: the answer then supplies the whole, relative, file
// name.
bool NamesFolder(std::string_view destination) {
  return destination.empty() || destination.ends_with("\\.") || destination.ends_with("\\") ||
         destination.ends_with("/.") || destination.ends_with("/") || destination == ".";
}

// Meant for text that NamesFolder accepted, since a final dot is dropped whatever stands before
// it. "C:\dl\." loses the dot, then the separator, and gives "C:\dl"; "." gives an empty folder,
// for which Begin uses the bare file name.
std::string_view FolderOf(std::string_view destination) {
  if (destination.ends_with(".")) destination.remove_suffix(1);
  while (!destination.empty() && (destination.back() == '\\' || destination.back() == '/')) {
    destination.remove_suffix(1);
  }
  return destination;
}

// The last element of a name an answer gave, if it can name a file safely:
// not empty, not "." or "..", nothing a path or a Windows name treats specially,
// not a device and not a name Windows would trim.
std::optional<std::string> SafeName(std::string_view name) {
  // Folders in the given name have no effect: "a/b.zip" gives "b.zip", and "a/b/" leaves an empty
  // name, which is refused below.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == ".." || winpath::IsSpecialFileName(name)) {
    return std::nullopt;
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

// The filename parameter of a Content-Disposition value, quoted or not.
std::optional<std::string> DispositionFileName(std::string_view value) {
  std::size_t at = 0;
  // A match counts only where a parameter can start, so "xfilename=" is passed over by its 9
  // characters. The search runs on a lowercased copy, but the name is cut from the original and
  // keeps its case.
  while ((at = text::AsciiLower(value).find("filename=", at)) != std::string::npos) {
    if (at == 0 || value[at - 1] == ';' || value[at - 1] == ' ' || value[at - 1] == '\t') break;
    at += 9;
  }
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = value.substr(at + 9);
  std::string name;
  if (!rest.empty() && rest.front() == '"') {
    for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the name.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      name.push_back(rest[i]);
    }
  } else {
    name = std::string(text::Trim(rest.substr(0, rest.find(';'))));
  }
  return name;
}

// The whole text must be a number: "12x" and empty text give none. Negative values are refused
// because callers use -1 for "unknown".
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// "bytes START-END/TOTAL" or "bytes */TOTAL": the start (-1 for "*") and the total (-1 for "*").
std::optional<std::pair<std::int64_t, std::int64_t>> ParseContentRange(std::string_view value) {
  value = text::Trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = value.substr(0, slash);
  const std::string_view total_text = value.substr(slash + 1);
  const auto total = total_text == "*" ? std::optional<std::int64_t>(-1) : ParseInt(total_text);
  if (!total) return std::nullopt;
  if (range == "*") return std::pair{std::int64_t{-1}, *total};
  // The end of the range is not read: "bytes 500-999/1000" gives 500 and 1000.
  const auto start = ParseInt(range.substr(0, range.find('-')));
  if (!start) return std::nullopt;
  return std::pair{*start, *total};
}

// A missing or malformed length gives -1, the same value size_ starts with.
std::int64_t ContentLength(const http::Response& head) {
  const auto length = head.Header.Get("Content-Length");
  const auto parsed = length ? ParseInt(*length) : std::nullopt;
  return parsed ? *parsed : -1;
}

// Reads errno, so it must run right after the failing call, before another call can change it.
Error FileError(std::string_view operation, std::string_view path) {
  return Error(std::make_shared<StorageFailure>(
      fmt::format("{} {}: {}", operation, path, text::AsciiLower(std::strerror(errno)))));
}

}  // namespace

Result<Request> NewRequest(std::string destination, std::string_view url) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  // A bad path fails here, before a thread is started. For a folder only the folder part can be
  // checked, because the file name is known no sooner than Begin.
  const std::string_view checked = NamesFolder(destination) ? FolderOf(destination) : destination;
  if (!checked.empty()) {
    if (auto host = platform::HostPath(checked); !host) return Fail(host.error());
  }
  return Request{std::move(destination), std::move(*parsed), false, {}};
}

// Returns at once, with the worker already running. The Transfer holds its own copy of this
// client, which shares ownership of the HTTP client.
std::shared_ptr<Transfer> Client::Do(Request request) const {
  return std::make_shared<Transfer>(*this, std::move(request));
}

// Takes the final answer's body into the file (or memory) through a buffer of
// the client's size, and decides how the answer continues an earlier file.
class Transfer::Sink final : public http::BodySink {
 public:
  Sink(Transfer& transfer, std::int64_t existing)
      : t_(transfer),
        existing_(existing),
        capacity_(transfer.client_.BufferSize > 0 ? transfer.client_.BufferSize : 32768) {
    buffer_.reserve(capacity_);
  }
  ~Sink() override { (void)Close(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Result<> Begin(const http::Response& head) override {
    // A refused status is no error at this point: accepting_ stays false, so Write drops the body,
    // and Run reports the status afterwards.
    if (head.StatusCode < 200 || head.StatusCode > 299) {
      // The file at the destination may already be whole.
      const auto range = ParseContentRange(head.Header.Get("Content-Range").value_or(""));
      if (head.StatusCode == 416 && existing_ > 0 && range && range->second == existing_) {
        already_whole_ = true;
        t_.bytes_complete_ = existing_;
        t_.size_ = existing_;
      }
      return {};
    }
    accepting_ = true;
    if (t_.request_.NoStore) {
      t_.size_ = ContentLength(head);
      return {};
    }
    // Run could not look for a partial file in this case, as the name comes only with this head.
    // So existing_ is 0, and a 200 replaces a file of the same name.
    if (NamesFolder(t_.request_.Destination)) {
      auto name = SafeName(
          DispositionFileName(head.Header.Get("Content-Disposition").value_or("")).value_or(""));
      if (!name) name = SafeName(head.URL.path);
      if (!name) return Fail(MakeError("no filename could be determined"));
      const std::string_view folder = FolderOf(t_.request_.Destination);
      std::string filename = folder.empty() ? *name : std::string(folder) + "\\" + *name;
      auto host = platform::HostPath(filename);
      if (!host) return Fail(host.error());
      // Filename and Open read these two fields from other threads.
      std::lock_guard lock(t_.mutex_);
      t_.filename_ = std::move(filename);
      t_.host_path_ = std::move(*host);
    }
    std::string mode = "wb";
    if (head.StatusCode == 206) {
      const auto range = ParseContentRange(head.Header.Get("Content-Range").value_or(""));
      // Appending is right only if the answer starts exactly where the file ends. With 500 bytes
      // on disk, "bytes 500-999/1000" passes, the count starts at 500 and the size becomes 1000.
      if (!range || range->first != existing_) {
        return Fail(MakeError("server returned a range that does not continue {}", t_.filename_));
      }
      mode = "ab";
      t_.bytes_complete_ = existing_;
      t_.size_ = range->second;
    } else {
      // Other 2xx answers are taken as the whole content, even when a range was asked for: mode
      // "wb" empties the partial file and the count starts from 0.
      t_.size_ = ContentLength(head);
    }
    std::error_code ec;
    if (t_.host_path_.has_parent_path()) platform::CreateFolders(t_.host_path_.parent_path(), ec);
    if (ec) return Fail(MakeError("mkdir {}: {}", t_.filename_, ec.message()));
    file_ = platform::OpenFileNotInherited(t_.host_path_.string(), mode);
    if (file_ == nullptr) return Fail(FileError("open", t_.filename_));
    return {};
  }

  Result<> Write(std::span<const char> bytes) override {
    if (!accepting_) return {};
    // Taken now, because the loop below shrinks bytes until it is empty.
    const auto count = static_cast<std::int64_t>(bytes.size());
    if (t_.request_.NoStore) {
      std::lock_guard lock(t_.mutex_);
      // Kept whole in memory: a few lines of text, never the size a server claims.
      if (bytes.size() > http::kMaxBodyInMemory - t_.memory_.size()) {
        return Fail(MakeError("{} is larger than {} bytes", t_.request_.URL.Redacted(),
                              http::kMaxBodyInMemory));
      }
      // The check above keeps memory_ within the limit, so its subtraction cannot wrap on the next
      // call.
      t_.memory_.append(bytes.data(), bytes.size());
    } else {
      // With a capacity of 4 and an empty buffer, 10 bytes cause two flushes, and the last 2 wait
      // for the next Write or for Close.
      while (!bytes.empty()) {
        const std::size_t room = capacity_ - buffer_.size();
        const std::size_t take = std::min(room, bytes.size());
        buffer_.insert(buffer_.end(), bytes.begin(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (buffer_.size() == capacity_) {
          if (auto flushed = Flush(); !flushed) return flushed;
        }
      }
    }
    // Counts bytes accepted, including those still in the buffer, so it can run ahead of the file.
    t_.bytes_complete_ += count;
    return {};
  }

  // Writes what the buffer holds and closes the file.
  Result<> Close() {
    // Also makes a second call harmless: the destructor calls Close again after Run has.
    if (file_ == nullptr) return {};
    Result<> flushed = Flush();
    // The file is closed even when the flush failed, and the flush error, being the earlier one,
    // is kept.
    if (platform::CloseFile(file_) != 0 && flushed)
      flushed = Fail(FileError("close", t_.filename_));
    file_ = nullptr;
    return flushed;
  }

  bool already_whole() const { return already_whole_; }

 private:
  // After a failed write nothing more is written: the file stays a prefix of
  // the content, which a later download can continue.
  Result<> Flush() {
    if (buffer_.empty() || write_failed_) return {};
    const bool written =
        platform::WriteToFile(file_, buffer_.data(), buffer_.size()) == buffer_.size() &&
        std::fflush(file_) == 0;
    // Emptied on failure too, so Close does not try the same bytes again.
    buffer_.clear();
    if (!written) {
      write_failed_ = true;
      return Fail(FileError("write", t_.filename_));
    }
    return {};
  }

  Transfer& t_;
  const std::int64_t existing_;
  const std::size_t capacity_;
  bool write_failed_ = false;
  bool accepting_ = false;
  bool already_whole_ = false;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
};

Transfer::Transfer(Client client, Request request)
    : client_(std::move(client)), request_(std::move(request)) {
  // Started in the body, when the other members are ready, since Run uses them at once.
  worker_ = std::thread([this] { Run(); });
}

Transfer::~Transfer() {
  // The worker uses this object until Run returns, so dropping a Transfer early blocks until the
  // download ends.
  if (worker_.joinable()) worker_.join();
}

void Transfer::Run() {
  std::int64_t existing = 0;
  if (!request_.NoStore && !NamesFolder(request_.Destination)) {
    auto host = platform::HostPath(request_.Destination);
    if (!host) return Finish(host.error());
    {
      std::lock_guard lock(mutex_);
      filename_ = request_.Destination;
      host_path_ = *host;
    }
    std::error_code ec;
    // A missing file sets ec and leaves existing at 0, which means a fresh download without a
    // Range header.
    const auto size = platform::FileSize(host_path_, ec);
    if (!ec && size > 0) existing = static_cast<std::int64_t>(size);
  }

  http::Request request{"GET", request_.URL, request_.Header, {}};
  if (!request.Header.Get("User-Agent")) request.Header.Set("User-Agent", client_.UserAgent);
  if (existing > 0) request.Header.Set("Range", fmt::format("bytes={}-", existing));

  Sink sink(*this, existing);
  http::Exchange exchange = client_.HTTPClient->Do(request, &sink);
  // Must come before Finish: the last buffered bytes are written here, a failure to do so still
  // counts, and a woken waiter finds the file closed.
  const Result<> closed = sink.Close();
  {
    std::lock_guard lock(mutex_);
    response_ = std::move(exchange.response);
  }
  // The exchange's own error comes first, then that of the close; the status is judged only when
  // both went well.
  if (exchange.error) return Finish(std::move(exchange.error));
  if (!closed) return Finish(closed.error());
  const int status = response_ ? response_->StatusCode : 0;
  if ((status < 200 || status > 299) && !sink.already_whole()) {
    return Finish(MakeError("server returned {} {}", status, text::StatusText(status)));
  }
  Finish(std::nullopt);
}

// The error and done_ change under one lock, so a waiter that sees done_ also sees the final
// error.
void Transfer::Finish(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  done_ = true;
  done_signal_.notify_all();
}

bool Transfer::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate handles a transfer that ended before this call as well as a wakeup without a
  // signal.
  return done_signal_.wait_for(lock, timeout, [this] { return done_; });
}

void Transfer::Wait() {
  std::unique_lock lock(mutex_);
  done_signal_.wait(lock, [this] { return done_; });
}

std::optional<Error> Transfer::Err() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<http::Response> Transfer::HTTPResponse() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::string Transfer::Filename() const {
  std::lock_guard lock(mutex_);
  // Until an answer has named the file in a folder destination, this gives the folder text.
  return filename_.empty() ? request_.Destination : filename_;
}

Result<std::string> Transfer::Bytes() const {
  std::lock_guard lock(mutex_);
  if (!request_.NoStore) return Fail(MakeError("the content of {} was written to disk", filename_));
  return memory_;
}

Result<std::unique_ptr<std::istream>> Transfer::Open() const {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  auto stream = std::make_unique<std::ifstream>(platform::OpenRead(host_path_, ec));
  // FileError takes its text from errno, so the code OpenRead gave is put there first.
  if (ec) errno = ec.value();
  if (!*stream) return Fail(FileError("open", filename_));
  return std::unique_ptr<std::istream>(std::move(stream));
}

// A fraction, not a percentage: 50 of 200 bytes is 0.25. An unknown size (-1) and an empty file
// (0) both give 0, which also avoids dividing by zero.
double Transfer::Progress() const {
  const std::int64_t size = size_.load();
  if (size <= 0) return 0;
  return static_cast<double>(bytes_complete_.load()) / static_cast<double>(size);
}

}  // namespace fendrel::downloader::engine
