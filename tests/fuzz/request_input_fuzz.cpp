// libFuzzer target: any bytes as the proxy-setting header or the task input
// body give a record or a clear error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/handler/request_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fendrel;
  const std::string text(reinterpret_cast<const char*>(data), size);

  protocol::Request request;
  request.Headers.SetKeyValue(protocol::kHeaderProxySetting, text);
  (void)handler::ReadProxySetting(request);

  handler::TaskInput input;
  (void)handler::decodeFromBase64(input, text);
  return 0;
}
