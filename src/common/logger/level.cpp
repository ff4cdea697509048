/*
 * Turns levels and destinations into JSON and back by comparing whole tokens, double quotes
 * included. Reading dumps the JSON value to text, normalises it and searches a fixed table; a
 * token that matches nothing gives INFO or FILE instead of an error. Writing parses the stored
 * quoted value.
 */
#include "common/logger/level.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace fendrel::logger {
namespace {

constexpr std::array kLevels{OFF, FATAL, ERROR, WARN, INFO, DEBUG, TRACE};
constexpr std::array kReadableDestinations{FILE, STDOUT, STDERR, DISCARD};

// The token as the comparison sees it: surrounding white space removed, ASCII upper case.
std::string Normalised(std::string_view token) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = token.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The quotes survive: "warn" with blanks around it becomes "WARN" and matches, while the bare
  // word warn matches nothing.
  token = token.substr(first, token.find_last_not_of(kSpace) - first + 1);
  std::string upper(token);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

std::string_view TrimmedName(const LogLevel& level) {
  auto name = level.name;
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

LogLevel LevelFromJSONToken(std::string_view rawToken) {
  const std::string token = Normalised(rawToken);
  for (const auto& level : kLevels) {
    if (token == level.value) return level;
  }
  return INFO;
}

Destination DestinationFromJSONToken(std::string_view rawToken) {
  const std::string token = Normalised(rawToken);
  for (const auto& destination : kReadableDestinations) {
    if (token == destination.value) return destination;
  }
  return FILE;
}

void to_json(nlohmann::json& j, const LogLevel& level) {
  // Effective comes first because a level without a name has an empty value, on which parse would
  // throw.
  j = nlohmann::json::parse(Effective(level).value);
}

void from_json(const nlohmann::json& j, LogLevel& level) {
  // The number 40 dumps as 40, not as a quoted name, and so gives INFO.
  level = LevelFromJSONToken(j.dump());
}

void to_json(nlohmann::json& j, const Destination& destination) {
  j = nlohmann::json::parse(destination.value);
}

void from_json(const nlohmann::json& j, Destination& destination) {
  destination = DestinationFromJSONToken(j.dump());
}

}  // namespace fendrel::logger
