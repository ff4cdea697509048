// libFuzzer target: any bytes as the configuration, status or move-site file
// are read into their record or refused with an error; a status record that
// was read is written and read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/record.hpp"
#include "plugin/model/plugin_config.hpp"
#include "plugin/model/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fendrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  model::PluginConfig config;
  (void)json::Decode(text, config);
  (void)json::DecodeOptional<model::MoveSiteConfig>(text);

  model::StatusConfig status;
  if (!json::Decode(text, status)) return 0;
  const std::string written = json::ToJSON(status).dump();
  model::StatusConfig again;
  if (!json::Decode(written, again)) std::abort();
  // Text is written as UTF-8 (bad bytes as U+FFFD), so compare the written forms.
  if (json::ToJSON(again).dump() != written) std::abort();
  return 0;
}
