#pragma once

// What the host sends with a request besides its path: the proxy setting
// header and the task input body, both Base64 of a JSON record.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/json/fields.hpp"
#include "common/protocol/message.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::handler {

// The task input of a move: the destination site.
struct TaskInput {
  std::string dest_site_id;

  static const json::FieldTable<TaskInput>& Fields();
};

// The Orvanta-Platform-Proxy-Setting header (required: an absent one is no
// JSON). "Failed to decrypt base64 proxy setting with err: ...", "Failed to
// Unmarshal Proxy Details with err: ...".
Result<model::ProxySetting> ReadProxySetting(const protocol::Request& request);

// Standard Base64 (line breaks skipped), then the first JSON value of the
// decoded bytes into `target`; whatever follows it is not read.
Result<> decodeFromBase64(TaskInput& target, std::string_view text);

}  // namespace fendrel::handler
