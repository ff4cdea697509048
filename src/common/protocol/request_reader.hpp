#pragma once

// Reads one HTTP/1.1 request (RFC 9112) from a byte source: the request line,
// the header fields with canonical names, and a body framed by Content-Length
// or the chunked coding. Nothing after the first request is parsed. Malformed
// input of any kind is an error, never a crash or a hang.

#include <cstddef>
#include <istream>
#include <string>

#include "base/error/error.hpp"
#include "common/protocol/message.hpp"

namespace fendrel::protocol {

inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;  // request line, fields, trailers
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;
// Everything one request may take from the input: the head, the body and, for
// the chunked coding, the chunk lines with their extensions. The allowance
// beyond head and body covers chunks of 64 bytes on average.
inline constexpr std::size_t kMaxRequestBytes = kMaxHeaderBytes + kMaxBodyBytes + kMaxBodyBytes / 8;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the input.
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& stream) : stream_(stream) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override;

 private:
  std::istream& stream_;
};

struct ParsedRequest {
  std::string method;
  std::string target;   // as received, query included
  std::string urlPath;  // the target's path, percent-decoded, without the query
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  Headers headers;
  std::string body;
};

// Empty input fails with "EOF".
Result<ParsedRequest> ReadRequest(ByteSource& source);

}  // namespace fendrel::protocol
