#include "common/protocol/request_reader.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/error/stream_error.hpp"
#include "base/text/ascii.hpp"
#include "base/text/hex.hpp"
#include "base/text/http_grammar.hpp"

namespace fendrel::protocol {
namespace {

constexpr std::string_view kBlanks = " \t";

// HTTP's optional white space around header values.
std::string_view Trim(std::string_view text) {
  return text::Trim(text, kBlanks);
}

// A piece of the request quoted in a message: cut short when long, and every
// byte outside printable ASCII written as \xNN, so the message stays valid text.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 80;
  std::string out = "\"";
  for (const char c : text.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", byte);
    }
  }
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

// Reads the source through a buffer of kReadBufferSize bytes.
class BufferedReader {
 public:
  // The buffer is read into before it is used.
  explicit BufferedReader(ByteSource& source)  // NOLINT(cppcoreguidelines-pro-type-member-init)
      : source_(source) {}

  // The next line without its line ending (CR LF or LF), none at the end of the
  // input; at most `limit` bytes may be taken.
  Result<std::optional<std::string>> ReadLine(std::size_t& limit) {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        auto filled = Fill();
        if (!filled) return Fail(filled.error());
        if (*filled == 0) {
          if (line.empty()) return std::optional<std::string>();
          return Fail(Error("unexpected EOF"));
        }
      }
      const std::string_view available(buffer_ + pos_, len_ - pos_);
      const auto newline = available.find('\n');
      const std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
      if (take > limit) return Fail(Error("header section too large"));
      if (auto counted = Count(take); !counted) return Fail(counted.error());
      limit -= take;
      line.append(available.substr(0, take));
      pos_ += take;
      if (newline != std::string_view::npos) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
    }
  }

  // Exactly `count` more bytes appended to `out`.
  Result<> ReadExact(std::size_t count, std::string& out) {
    // One allocation for a body of known length: growing it piece by piece
    // touches every page of each larger copy anew.
    if (out.empty()) out.reserve(count);
    while (count > 0) {
      if (pos_ == len_) {
        auto filled = Fill();
        if (!filled) return Fail(filled.error());
        if (*filled == 0) return Fail(Error("unexpected EOF"));
      }
      const std::size_t take = std::min(count, len_ - pos_);
      if (auto counted = Count(take); !counted) return counted;
      out.append(buffer_ + pos_, take);
      pos_ += take;
      count -= take;
    }
    return {};
  }

 private:
  // Adds `count` bytes to what this request has taken from the input.
  Result<> Count(std::size_t count) {
    if (count > kMaxRequestBytes - taken_) {
      return Fail(MakeError("request larger than {} bytes", kMaxRequestBytes));
    }
    taken_ += count;
    return {};
  }

  Result<std::size_t> Fill() {
    auto read = source_.Read(buffer_, sizeof buffer_);
    if (!read) return read;
    pos_ = 0;
    len_ = *read;
    return read;
  }

  ByteSource& source_;
  char buffer_[kReadBufferSize];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t taken_ = 0;
};

// The path of a request target, percent-decoded: "/a%20b?q" -> "/a b",
// "http://host/p" -> "/p", "http://host" -> "".
Result<std::string> URLPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "*") return std::string(path);
  if (!path.starts_with('/')) {
    const auto scheme = path.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return Fail(MakeError("invalid request target {}", Quoted(target)));
    }
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size() || text::HexDigitValue(path[i + 1]) < 0 ||
        text::HexDigitValue(path[i + 2]) < 0) {
      return Fail(MakeError("invalid URL escape in {}", Quoted(target)));
    }
    decoded +=
        static_cast<char>(text::HexDigitValue(path[i + 1]) * 16 + text::HexDigitValue(path[i + 2]));
    i += 2;
  }
  return decoded;
}

// A field value as the plug-in keeps it: CR, NUL and the other control
// characters but the tab read as a blank (RFC 9110 section 5.5), so no value
// can break a log line or a response header.
std::string FieldValue(std::string_view text) {
  std::string value(Trim(text));
  for (char& c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) c = ' ';
  }
  return value;
}

// Header lines are not quoted in errors: they may hold credentials.
Result<> ReadHeaderLines(BufferedReader& reader, std::size_t& limit, Headers& headers) {
  std::string* last = nullptr;
  for (int number = 1;; ++number) {
    auto line = reader.ReadLine(limit);
    if (!line) return Fail(line.error());
    if (!*line) return Fail(Error("unexpected EOF"));
    if ((*line)->empty()) return {};
    const std::string_view text = **line;
    if (text.front() == ' ' || text.front() == '\t') {
      // An obsolete folded line continues the previous value.
      if (last == nullptr) return Fail(MakeError("malformed header line {}", number));
      *last += " ";
      *last += FieldValue(text);
      continue;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || text[colon - 1] == ' ' ||
        text[colon - 1] == '\t') {
      return Fail(MakeError("malformed header line {}", number));
    }
    auto& values = headers[CanonicalHeaderKey(text.substr(0, colon))];
    values.push_back(FieldValue(text.substr(colon + 1)));
    last = &values.back();
  }
}

Result<std::size_t> ContentLength(const std::vector<std::string>& values) {
  // 64 bits wide until checked: a 32-bit size_t would wrap a large length.
  std::optional<unsigned long long> length;
  for (const std::string& value : values) {
    if (value.empty() || value.size() > 12 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return Fail(MakeError("invalid Content-Length {}", Quoted(value)));
    }
    const unsigned long long n = std::stoull(value);
    if (length && *length != n) return Fail(Error("conflicting Content-Length values"));
    length = n;
  }
  if (*length > kMaxBodyBytes) return Fail(MakeError("body larger than {} bytes", kMaxBodyBytes));
  return static_cast<std::size_t>(*length);
}

Result<> ReadChunkedBody(BufferedReader& reader, std::size_t& headerLimit, std::string& body) {
  for (;;) {
    std::size_t lineLimit = kReadBufferSize;
    auto line = reader.ReadLine(lineLimit);
    if (!line) return Fail(MakeError("malformed chunk size line: {}", line.error().Text()));
    if (!*line) return Fail(Error("unexpected EOF"));
    const std::string_view sizeText = Trim(std::string_view(**line).substr(0, (*line)->find(';')));
    if (sizeText.empty() || sizeText.size() > 16) {
      return Fail(MakeError("invalid chunk size {}", Quoted(**line)));
    }
    std::size_t size = 0;
    for (const char c : sizeText) {
      const int digit = text::HexDigitValue(c);
      if (digit < 0) return Fail(MakeError("invalid chunk size {}", Quoted(**line)));
      if (size > (kMaxBodyBytes >> 4))
        return Fail(MakeError("body larger than {} bytes", kMaxBodyBytes));
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    if (size > kMaxBodyBytes - body.size()) {
      return Fail(MakeError("body larger than {} bytes", kMaxBodyBytes));
    }
    if (size == 0) {
      Headers trailers;
      return ReadHeaderLines(reader, headerLimit, trailers);
    }
    if (auto data = reader.ReadExact(size, body); !data) return data;
    // The chunk's data ends with CR LF (or a bare LF).
    std::string end;
    if (auto read = reader.ReadExact(1, end); !read) return read;
    if (end == "\r") {
      if (auto read = reader.ReadExact(1, end); !read) return read;
    }
    if (end != "\n" && end != "\r\n") return Fail(Error("malformed chunk: missing line end"));
  }
}

}  // namespace

Result<std::size_t> StreamSource::Read(char* buffer, std::size_t size) {
  // Wait for one byte only, then take what has already arrived: the host may keep
  // its end open until it has the response.
  if (size == 0) return 0;
  stream_.read(buffer, 1);
  if (stream_.gcount() == 0) {
    if (auto error = StreamError(stream_)) return Fail(*error);
    if (stream_.bad()) return Fail(Error("read: input stream failed"));
    return 0;
  }
  const std::streamsize more = stream_.readsome(buffer + 1, static_cast<std::streamsize>(size - 1));
  if (stream_.bad()) return Fail(Error("read: input stream failed"));
  return static_cast<std::size_t>(1 + more);
}

Result<ParsedRequest> ReadRequest(ByteSource& source) {
  BufferedReader reader(source);
  std::size_t headerLimit = kMaxHeaderBytes;
  auto first = reader.ReadLine(headerLimit);
  if (!first) return Fail(first.error());
  if (!*first) return Fail(Error("EOF"));
  const std::string_view line = **first;

  ParsedRequest request;
  const auto space = line.find(' ');
  const auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (second == std::string_view::npos) {
    return Fail(MakeError("malformed HTTP request {}", Quoted(line)));
  }
  request.method = line.substr(0, space);
  request.target = line.substr(space + 1, second - space - 1);
  request.version = line.substr(second + 1);
  if (!text::IsToken(request.method)) {
    return Fail(MakeError("malformed HTTP request {}", Quoted(line)));
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
    return Fail(MakeError("malformed HTTP version {}", Quoted(request.version)));
  }
  if (request.target.empty()) return Fail(MakeError("malformed HTTP request {}", Quoted(line)));
  auto path = URLPath(request.target);
  if (!path) return Fail(path.error());
  request.urlPath = *std::move(path);

  if (auto read = ReadHeaderLines(reader, headerLimit, request.headers); !read) {
    return Fail(read.error());
  }
  const auto transfer = request.headers.find("Transfer-Encoding");
  const auto length = request.headers.find("Content-Length");
  if (transfer != request.headers.end()) {
    if (length != request.headers.end()) {
      return Fail(Error("both Transfer-Encoding and Content-Length are set"));
    }
    const std::string coding = text::AsciiLower(Trim(transfer->second.back()));
    if (transfer->second.size() != 1 || coding != "chunked") {
      return Fail(MakeError("unsupported Transfer-Encoding {}", Quoted(transfer->second.back())));
    }
    if (auto read = ReadChunkedBody(reader, headerLimit, request.body); !read) {
      return Fail(read.error());
    }
  } else if (length != request.headers.end()) {
    auto size = ContentLength(length->second);
    if (!size) return Fail(size.error());
    if (auto read = reader.ReadExact(*size, request.body); !read) return Fail(read.error());
  }
  return request;
}

}  // namespace fendrel::protocol
