#pragma once

// Escaping of encoded JSON text, shared by the state-file writer and the log
// records.

#include <string>
#include <string_view>

namespace fendrel::text {

// Escapes "<", ">" and "&" in JSON text as \u003c, \u003e and \u0026. They can
// only stand inside its strings, so the text stays the same JSON value.
inline std::string EscapeHtmlInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace fendrel::text
