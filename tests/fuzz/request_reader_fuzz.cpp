// libFuzzer target: any bytes on standard input must give a request or a clear
// error, never a crash, a hang or a body past the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/protocol/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  fendrel::protocol::StreamSource source(in);
  auto request = fendrel::protocol::ReadRequest(source);
  if (request) {
    if (request->body.size() > fendrel::protocol::kMaxBodyBytes) std::abort();
    if (request->version != "HTTP/1.0" && request->version != "HTTP/1.1") std::abort();
    if (request->target.empty()) std::abort();
  } else if (request.error().Text().empty()) {
    std::abort();
  }
  return 0;
}
