#include "routes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace fendrel::package_server {
namespace {

using Clock = std::chrono::steady_clock;

// Bodies go out in pieces of this size, read from disk one at a time.
constexpr std::size_t kPiece = 256 * 1024;
// A held transfer sends this much of its body before it waits.
constexpr std::size_t kHeldPart = 64 * 1024;
// A paced transfer sends about this many pieces a second.
constexpr std::size_t kPacedPiecesPerSecond = 20;

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

nlohmann::json Describe(const httplib::Request& request) {
  auto headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    // The server adds the connection's addresses to the headers it received.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    auto& entry = headers[name];
    entry = entry.is_null() ? value : entry.get<std::string>() + ", " + value;
  }
  return {{"method", request.method},
          {"target", request.target},
          {"headers", std::move(headers)},
          {"body", request.body}};
}

std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A body set whole may go out compressed; one given by a provider always goes out as it
// is, with its Content-Length.
void SetBody(httplib::Response& response, std::string body, const std::string& type) {
  if (body.empty()) return response.set_content("", type);
  const auto size = body.size();
  response.set_content_provider(
      size, type,
      [text = std::make_shared<const std::string>(std::move(body))](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(text->data() + offset, length);
      });
}

void Answer(httplib::Response& response, int status, std::string_view body) {
  response.status = status;
  SetBody(response, std::string(body), "text/plain");
}

void AnswerStatus(httplib::Response& response, std::string_view number) {
  const auto status = ParseNumber<int>(number);
  if (!status || *status < 200 || *status > 599) {
    return Answer(response, 400, fmt::format("not an answer status: {}", number));
  }
  Answer(response, *status, fmt::format("status {}", *status));
}

// Waits until `deadline` or until the server stops; false when it stops.
bool SleepUntil(Clock::time_point deadline, const std::atomic<bool>& stopping) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (stopping) return false;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return !stopping;
}

bool WaitForFile(const std::filesystem::path& path, const std::atomic<bool>& stopping) {
  for (std::error_code error; !std::filesystem::exists(path, error);) {
    if (!SleepUntil(Clock::now() + std::chrono::milliseconds(20), stopping)) return false;
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a body is read from: an open file or text made for the answer.
struct Content {
  std::shared_ptr<Descriptor> file;
  std::string text;
  std::uint64_t size = 0;
  std::string type;
};

// How the body goes out, from the query of the request.
struct Delivery {
  std::optional<std::uint64_t> rate;  // bytes per second
  std::optional<std::uint64_t> cut;   // bytes sent before the connection closes
  std::filesystem::path hold;         // sent past kHeldPart once this file exists
};

// Where the bytes of a body are counted: under the file's path, when at all.
struct Counted {
  SentCounts* sent = nullptr;
  std::string path;
};

// The state of one body being sent: the content provider of the server calls it
// with the offset reached and how much is left, until it is all sent or it says no.
class Transfer {
 public:
  Transfer(Content content, std::uint64_t first, Delivery delivery,
           const std::atomic<bool>& stopping, Counted counted)
      : content_(std::move(content)),
        first_(first),
        delivery_(std::move(delivery)),
        stopping_(stopping),
        counted_(std::move(counted)),
        holding_(!delivery_.hold.empty()),
        buffer_(kPiece) {
    if (delivery_.rate) {
      pace_piece_ = std::clamp<std::uint64_t>(*delivery_.rate / kPacedPiecesPerSecond, 1, kPiece);
    }
  }

  bool Send(std::size_t offset, std::size_t left, httplib::DataSink& sink) {
    if (stopping_) return false;
    // Saying no closes the connection: the client gets less than was announced.
    if (delivery_.cut && offset >= *delivery_.cut) return false;
    if (holding_ && offset >= kHeldPart) {
      if (!WaitForFile(delivery_.hold, stopping_)) return false;
      holding_ = false;
      paced_ = false;  // the pace starts again after the wait
    }
    std::uint64_t piece = std::min<std::uint64_t>(left, buffer_.size());
    if (delivery_.cut) piece = std::min<std::uint64_t>(piece, *delivery_.cut - offset);
    if (holding_) piece = std::min<std::uint64_t>(piece, kHeldPart - offset);
    if (delivery_.rate) {
      piece = std::min(piece, pace_piece_);
      if (!paced_) {
        paced_ = true;
        pace_start_ = Clock::now();
        pace_offset_ = offset;
      }
      const auto due =
          pace_start_ +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
              static_cast<double>(offset - pace_offset_) / static_cast<double>(*delivery_.rate)));
      if (!SleepUntil(due, stopping_)) return false;
    }
    const auto count = Read(first_ + offset, static_cast<std::size_t>(piece));
    if (count == 0) return false;
    // Counted before it goes: a client that has its bytes finds them counted.
    if (counted_.sent != nullptr) counted_.sent->Add(counted_.path, count);
    return sink.write(buffer_.data(), count);
  }

 private:
  std::size_t Read(std::uint64_t at, std::size_t count) {
    if (!content_.file) {
      if (at >= content_.text.size()) return 0;
      return content_.text.copy(buffer_.data(), count, static_cast<std::size_t>(at));
    }
    const ssize_t read =
        ::pread(content_.file->get(), buffer_.data(), count, static_cast<off_t>(at));
    return read > 0 ? static_cast<std::size_t>(read) : 0;
  }

  Content content_;
  std::uint64_t first_;
  Delivery delivery_;
  const std::atomic<bool>& stopping_;
  Counted counted_;
  bool holding_;
  bool paced_ = false;
  Clock::time_point pace_start_;
  std::size_t pace_offset_ = 0;
  std::uint64_t pace_piece_ = kPiece;
  std::vector<char> buffer_;
};

// The bytes a Range header asks for, first and last included.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

// What a Range header asks of a body of `size` bytes: nothing it understands
// (the whole body goes out), a range, or one that lies past the end (416).
struct RangeAsk {
  enum Kind { kWhole, kRange, kUnsatisfiable } kind = kWhole;
  ByteRange range{};
};

// "bytes=A-B", "bytes=A-" or "bytes=-N" (the last N bytes). A list of ranges is
// not taken: the whole body answers it.
RangeAsk ResolveRange(std::string_view value, std::uint64_t size) {
  const auto spec = After(value, "bytes=");
  if (!spec || spec->find(',') != std::string_view::npos) return {};
  const auto dash = spec->find('-');
  if (dash == std::string_view::npos) return {};
  const auto head = spec->substr(0, dash);
  const auto tail = spec->substr(dash + 1);
  if (head.empty()) {
    const auto count = ParseNumber<std::uint64_t>(tail);
    if (!count) return {};
    if (*count == 0 || size == 0) return {RangeAsk::kUnsatisfiable};
    return {RangeAsk::kRange, {size - std::min(*count, size), size - 1}};
  }
  const auto first = ParseNumber<std::uint64_t>(head);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!tail.empty()) {
    const auto asked = ParseNumber<std::uint64_t>(tail);
    if (!asked || *asked < *first) return {};
    last = std::min(*asked, last);
  }
  if (*first >= size) return {RangeAsk::kUnsatisfiable};
  return {RangeAsk::kRange, {*first, last}};
}

std::optional<Delivery> ReadDelivery(const httplib::Request& request) {
  Delivery delivery;
  for (auto [name, field] : {std::pair{"rate", &delivery.rate}, std::pair{"cut", &delivery.cut}}) {
    if (!request.has_param(name)) continue;
    *field = ParseNumber<std::uint64_t>(request.get_param_value(name));
    if (!*field || (field == &delivery.rate && **field == 0)) return std::nullopt;
  }
  delivery.hold = request.get_param_value("hold");
  return delivery;
}

void Serve(Content content, const httplib::Request& request, httplib::Response& response,
           const std::atomic<bool>& stopping, Counted counted, bool ranges) {
  const auto delivery = ReadDelivery(request);
  if (!delivery) return Answer(response, 400, "rate and cut take a number of bytes");
  if (ranges) response.set_header("Accept-Ranges", "bytes");
  if (request.has_param("disposition")) {
    std::string name;
    for (const char c : request.get_param_value("disposition")) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    response.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  }
  std::uint64_t first = 0;
  std::uint64_t length = content.size;
  response.status = 200;
  if (request.has_param("answer")) {
    // The file's bytes under another status: an error page as large as the file.
    const auto status = ParseNumber<int>(request.get_param_value("answer"));
    if (!status || *status < 200 || *status > 599)
      return Answer(response, 400, "not an answer status");
    response.status = *status;
  }
  const auto ask = ranges && request.has_header("Range")
                       ? ResolveRange(request.get_header_value("Range"), content.size)
                       : RangeAsk{};
  if (ask.kind == RangeAsk::kUnsatisfiable) {
    response.set_header("Content-Range", fmt::format("bytes */{}", content.size));
    return Answer(response, 416, "range not satisfiable");
  }
  if (ask.kind == RangeAsk::kRange) {
    first = ask.range.first;
    length = ask.range.last - first + 1;
    response.status = 206;
    response.set_header("Content-Range",
                        fmt::format("bytes {}-{}/{}", first, ask.range.last, content.size));
  }
  if (length == 0) return response.set_content("", content.type);
  const auto type = content.type;
  auto transfer = std::make_shared<Transfer>(std::move(content), first, *delivery, stopping,
                                             std::move(counted));
  response.set_content_provider(
      static_cast<std::size_t>(length), type,
      [transfer](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
        return transfer->Send(offset, left, sink);
      });
}

std::optional<Content> OpenFile(const std::filesystem::path& path) {
  auto file = std::make_shared<Descriptor>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (file->get() < 0 || ::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return Content{.file = std::move(file),
                 .size = static_cast<std::uint64_t>(status.st_size),
                 .type = "application/octet-stream"};
}

const EVP_MD* DigestOf(std::string_view extension) {
  if (extension == ".MD5") return EVP_md5();
  if (extension == ".SHA1") return EVP_sha1();
  if (extension == ".SHA256") return EVP_sha256();
  return nullptr;
}

// The lower-case hex digest of a file, read in pieces; nothing when it cannot be read.
std::optional<std::string> HexDigest(const std::filesystem::path& path, const EVP_MD* kind) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(kPiece);
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
      return std::nullopt;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A path that stays inside the root: relative, without "..".
bool StaysInside(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= relative.size();) {
    const auto end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

class Dispatcher {
 public:
  Dispatcher(const Settings& settings, const httplib::Request& request, httplib::Response& response)
      : settings_(settings), request_(request), response_(response) {
    const std::string_view target = request.target;
    const auto question = target.find('?');
    query_ = question == std::string_view::npos ? "" : target.substr(question);
  }

  void Route(std::string_view raw_path) {
    if (raw_path == "/sent") {
      if (settings_.sent == nullptr) return Answer(response_, 404, "bytes are not counted");
      return SetBody(response_, settings_.sent->Json(request_.has_param("reset")),
                     "application/json");
    }
    if (raw_path == "/echo") {
      return SetBody(response_, Dump(Describe(request_)), "application/json");
    }
    if (const auto rest = After(raw_path, "/status/")) {
      return AnswerStatus(response_, rest->substr(0, rest->find('/')));
    }
    if (const auto rest = After(raw_path, "/redirect/")) return Redirect(*rest, "/redirect/");
    if (const auto rest = After(raw_path, "/absolute-redirect/")) {
      return Redirect(*rest, settings_.origin + "/absolute-redirect/");
    }
    const auto path = httplib::detail::decode_url(std::string(raw_path), false);
    if (const auto relative = After(path, "/files/")) return Files(*relative);
    Answer(response_, 404, "no such route");
  }

 private:
  // "N/REST": at N > 0 a redirect to `start` + "N-1/REST", at 0 the answer for "/REST".
  void Redirect(std::string_view count_and_rest, const std::string& start) {
    const auto slash = std::min(count_and_rest.find('/'), count_and_rest.size());
    const auto count = ParseNumber<int>(count_and_rest.substr(0, slash));
    const auto rest = count_and_rest.substr(std::min(slash + 1, count_and_rest.size()));
    if (!count) return Answer(response_, 400, "a redirect count is a number");
    if (*count == 0) return Route(fmt::format("/{}", rest));
    response_.status = 302;
    response_.set_header("Location", fmt::format("{}{}/{}{}", start, *count - 1, rest, query_));
    SetBody(response_, "redirect", "text/plain");
  }

  void Files(std::string_view relative) {
    if (!StaysInside(relative)) return Answer(response_, 400, "the path leaves the folder");
    if (request_.has_param("status")) {
      return AnswerStatus(response_, request_.get_param_value("status"));
    }
    const auto path = settings_.root / relative;
    if (RefusedOnPurpose(path)) return Answer(response_, 503, "unavailable on purpose");
    const Counted counted{settings_.sent, std::string(relative)};
    if (auto file = OpenFile(path)) {
      return Serve(std::move(*file), request_, response_, Stopping(), counted, TakesRanges(path));
    }
    // A digest file is made from the file it names unless the folder has one.
    const auto extension = path.extension().string();
    if (const EVP_MD* kind = DigestOf(extension)) {
      auto source = path;
      source.replace_extension();
      std::error_code error;
      if (std::filesystem::is_regular_file(source, error)) {
        auto hex = HexDigest(source, kind);
        if (!hex) return Answer(response_, 500, "cannot read the file");
        const auto size = hex->size();
        return Serve(Content{.text = std::move(*hex), .size = size, .type = "text/plain"}, request_,
                     response_, Stopping(), counted, TakesRanges(path));
      }
    }
    Answer(response_, 404, "no such file");
  }

  // A file PATH.unavailable holding a number N makes the next N requests for
  // PATH fail with 503 (a server that is down for a while); each counts down.
  static bool RefusedOnPurpose(const std::filesystem::path& path) {
    static std::mutex counting;
    std::lock_guard lock(counting);
    auto counter = path;
    counter += ".unavailable";
    std::ifstream in(counter);
    int left = 0;
    if (!(in >> left) || left <= 0) return false;
    in.close();
    std::ofstream(counter, std::ios::trunc) << (left - 1);
    return true;
  }

  // Whether range requests for the file at `path` get their range.
  bool TakesRanges(const std::filesystem::path& path) const {
    if (settings_.ignore_ranges) return false;
    auto marker = path;
    marker += ".ignore-ranges";
    std::error_code error;
    return !std::filesystem::exists(marker, error);
  }

  const std::atomic<bool>& Stopping() const { return *settings_.stopping; }

  const Settings& settings_;
  const httplib::Request& request_;
  httplib::Response& response_;
  std::string_view query_;  // with its "?", or empty
};

void Handle(const Settings& settings, const httplib::Request& request,
            httplib::Response& response) {
  if (settings.log != nullptr) settings.log->Append(Dump(Describe(request)));
  // Ranges are answered here: the server's own handling would apply them again.
  const_cast<httplib::Request&>(request).ranges.clear();
  std::string_view target = request.target;
  // A request in absolute form names the server first.
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const auto path = target.find('/', scheme.size());
      target = path == std::string_view::npos ? "/" : target.substr(path);
    }
  }
  Dispatcher(settings, request, response).Route(target.substr(0, target.find('?')));
}

}  // namespace

void SentCounts::Add(const std::string& path, std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  bytes_[path] += bytes;
}

std::string SentCounts::Json(bool reset) {
  const std::lock_guard lock(mutex_);
  const std::string text = nlohmann::json(bytes_).dump();
  if (reset) bytes_.clear();
  return text;
}

std::expected<std::unique_ptr<RequestLog>, std::string> RequestLog::Open(
    const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return std::unexpected(fmt::format("cannot open {}", path.string()));
  return std::unique_ptr<RequestLog>(new RequestLog(file));
}

RequestLog::~RequestLog() {
  std::fclose(file_);
}

void RequestLog::Append(const std::string& line) {
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void InstallRoutes(httplib::Server& server, const Settings& settings) {
  const auto handler = [&settings](const httplib::Request& request, httplib::Response& response) {
    Handle(settings, request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace fendrel::package_server
