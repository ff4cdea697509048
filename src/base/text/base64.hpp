#pragma once

// The standard Base64 encoding, with padding (RFC 4648).

#include <optional>
#include <string>
#include <string_view>

namespace fendrel::text {

inline std::string Base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The bytes of a standard Base64 text with its padding; on failure, the
// offset of the first byte that cannot stand where it is. Line ends are not
// skipped: this reads one header value.
struct Base64Decoded {
  std::string bytes;
  std::optional<std::size_t> bad_at;
};

inline Base64Decoded DecodeBase64(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Base64Decoded out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view quad = text.substr(i, 4);
    unsigned v = 0;
    std::size_t digits = 0;
    for (; digits < quad.size() && quad[digits] != '='; ++digits) {
      const int d = value(quad[digits]);
      if (d < 0) return {{}, i + digits};
      v = v << 6 | static_cast<unsigned>(d);
    }
    // A quad holds 2 to 4 digits, the rest padding, and padding ends the text.
    const bool whole = digits == 4 && quad.size() == 4;
    const bool padded = digits >= 2 && quad.size() == 4 && i + 4 == text.size() &&
                        quad.substr(digits).find_first_not_of('=') == std::string_view::npos;
    if (!whole && !padded) return {{}, i + digits};
    v <<= 6 * (4 - digits);
    out.bytes += static_cast<char>(v >> 16);
    if (digits > 2) out.bytes += static_cast<char>((v >> 8) & 0xFF);
    if (digits > 3) out.bytes += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace fendrel::text
