#pragma once

// The plug-in's small record files: "key=value" lines ending in LF or CR LF.

#include <map>
#include <string>
#include <string_view>

namespace fendrel::text {

// Every "key=value" line of `text`; a line without "=" is skipped, and a key
// given twice keeps its last value.
inline std::map<std::string, std::string> ParseKeyValueLines(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto equals = line.find('='); equals != std::string_view::npos) {
      values.insert_or_assign(std::string(line.substr(0, equals)),
                              std::string(line.substr(equals + 1)));
    }
  }
  return values;
}

}  // namespace fendrel::text
