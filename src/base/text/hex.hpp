#pragma once

// Hexadecimal digits: reading one, and writing bytes as two digits each.

#include <cstddef>
#include <span>
#include <string>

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

}  // namespace fendrel::text
