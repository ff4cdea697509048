#pragma once

// What the two halves of zip_delta share: the records' signatures and sizes
// (PKWARE's APPNOTE.TXT, 4.3), little-endian reads and the error of a file
// the delta will not build from.

#include <cstdint>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::utils::zipdelta {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kLocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
// The longest data descriptor: signature, CRC-32 and two 64-bit sizes.
inline constexpr std::uint64_t kLongestDescriptor = 24;

// `count` bytes at `at`, which the caller has checked lie inside `bytes`.
inline std::uint64_t Little(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}
inline std::uint16_t U16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(Little(bytes, at, 2));
}
inline std::uint32_t U32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Little(bytes, at, 4));
}
inline std::uint64_t U64(std::string_view bytes, std::size_t at) {
  return Little(bytes, at, 8);
}

// Why the file cannot be built this way; the caller says what it was building.
inline std::unexpected<Error> Doubt(std::string_view why) {
  return Fail(MakeError("{}", why));
}

}  // namespace fendrel::utils::zipdelta
