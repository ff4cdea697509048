/*
 * Decodes the two Base64 inputs of a request into records: the text becomes bytes through
 * DecodeBase64Text, and json::Decode fills the record from them. Either step can fail, and the
 * failure comes back as an error for the route to report.
 */
#include "plugin/handler/request_input.hpp"

#include "base/text/base64.hpp"
#include "common/json/record.hpp"

namespace fendrel::handler {
namespace {

Result<std::string> DecodeBase64Text(std::string_view text) {
  const auto decoded = text::DecodeBase64(text);
  if (decoded.bad_at)
    return Fail(MakeError("illegal base64 data at input byte {}", *decoded.bad_at));
  return decoded.bytes;
}

}  // namespace

// Ties the JSON key to its member for json::Decode. The table is built on the first call and then
// shared.
const json::FieldTable<TaskInput>& TaskInput::Fields() {
  static const json::FieldTable<TaskInput> fields{
      json::Member("dest_site_id", &TaskInput::dest_site_id),
  };
  return fields;
}

Result<model::ProxySetting> ReadProxySetting(const protocol::Request& request) {
  auto decoded = DecodeBase64Text(request.Headers.GetKeyValue(protocol::kHeaderProxySetting));
  if (!decoded) {
    return Fail(WrapError(decoded.error(), "Failed to decrypt base64 proxy setting with err: {}",
                          decoded.error()));
  }
  model::ProxySetting proxy;
  if (auto read = json::Decode(*decoded, proxy); !read) {
    return Fail(
        WrapError(read.error(), "Failed to Unmarshal Proxy Details with err: {}", read.error()));
  }
  return proxy;
}

// "QUJD\r\nREVG" is decoded as "QUJDREVG". An error position therefore counts bytes of the joined
// text, without the line breaks, and may be smaller than the position in the body.
Result<> decodeFromBase64(TaskInput& target, std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  auto decoded = DecodeBase64Text(joined);
  if (!decoded) return Fail(decoded.error());
  return json::Decode(*decoded, target);
}

}  // namespace fendrel::handler
