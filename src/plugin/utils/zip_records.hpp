#pragma once

// The fixed parts of a zip file's records (PKWARE's APPNOTE.TXT, 4.3) and
// the little-endian reads of their fields, for every reader of them here.

#include <cstddef>
#include <cstdint>

namespace fendrel::utils::zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;  // sizes and CRC-32 after the data
inline constexpr std::uint16_t kMethodWinZipAes = 99;
inline constexpr std::uint32_t kAll32 = 0xFFFFFFFF;  // the value is in the zip64 field

// The `count` bytes at `bytes` as a little-endian number.
inline std::uint64_t Little(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}
inline std::uint16_t Little16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(Little(bytes, 2));
}
inline std::uint32_t Little32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(Little(bytes, 4));
}
inline std::uint64_t Little64(const unsigned char* bytes) {
  return Little(bytes, 8);
}

}  // namespace fendrel::utils::zip
