#pragma once

// Hexadecimal digits: reading one, and writing bytes as two digits each.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fendrel::text {

// The value of a hexadecimal digit in either letter case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two digits of `byte`, lower case unless `upper`.
inline void AppendHexByte(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

// The bytes as lower-case hexadecimal digits, two per byte.
inline std::string HexLower(std::span<const unsigned char> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) AppendHexByte(hex, byte);
  return hex;
}

// The bytes of a text of hexadecimal digits, two per byte; nullopt for an odd
// count or anything but a digit.
inline std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]);
    const int low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace fendrel::text
