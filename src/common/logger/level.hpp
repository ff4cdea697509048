#pragma once

// Log levels, destinations and record formats, with their JSON forms.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace fendrel::logger {

struct LogLevel {
  int order = 0;
  std::string_view name;   // padded with blanks to six characters
  std::string_view value;  // the name in JSON form, with its double quotes

  // A level without a name (a configuration that names none) acts as INFO.
  constexpr bool Named() const { return !name.empty(); }
  friend constexpr bool operator==(const LogLevel& a, const LogLevel& b) {
    return a.order == b.order && a.name == b.name;
  }
};

inline constexpr LogLevel OFF{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel FATAL{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel ERROR{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel WARN{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel INFO{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel DEBUG{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel TRACE{60, "TRACE ", "\"TRACE\""};

// The level that applies: INFO for a level without a name.
constexpr LogLevel Effective(const LogLevel& level) {
  return level.Named() ? level : INFO;
}

// The name without its padding ("INFO").
std::string_view TrimmedName(const LogLevel& level);

// Reads a level from a raw JSON token: trimmed, upper-cased and compared with the
// seven JSON values. Anything else (a number, null, another word) gives INFO.
LogLevel LevelFromJSONToken(std::string_view rawToken);

struct Destination {
  int order = 0;
  std::string_view value;

  friend constexpr bool operator==(const Destination& a, const Destination& b) {
    return a.order == b.order && a.value == b.value;
  }
};

inline constexpr Destination FILE{1, "\"FILE\""};
inline constexpr Destination STDOUT{2, "\"STDOUT\""};
inline constexpr Destination STDERR{3, "\"STDERR\""};
inline constexpr Destination DISCARD{4, "\"DISCARD\""};
// Shares its order with STDOUT; writes nothing in the text format.
inline constexpr Destination MEMORY{2, "\"MEMORY\""};

// Reads a destination like a level, against FILE, STDOUT, STDERR and DISCARD;
// anything else, MEMORY included, gives FILE.
Destination DestinationFromJSONToken(std::string_view rawToken);

// "JSON" (exactly) selects the JSON record format; any other text the text format.
inline constexpr std::string_view kTextFormat = "Text";
inline constexpr std::string_view kJSONFormat = "JSON";

// nlohmann/json conversions: written as the JSON value, read by the token rules above.
void to_json(nlohmann::json& j, const LogLevel& level);
void from_json(const nlohmann::json& j, LogLevel& level);
void to_json(nlohmann::json& j, const Destination& destination);
void from_json(const nlohmann::json& j, Destination& destination);

}  // namespace fendrel::logger
