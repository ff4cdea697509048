#pragma once

// What the two halves of zip_delta share: the records' fixed parts
// (zip_records.hpp), field reads over text and the error of a file the delta
// will not build from.

#include <cstdint>
#include <string_view>

#include "base/error/error.hpp"
#include "plugin/utils/zip_records.hpp"

namespace fendrel::utils::zipdelta {

using namespace zip;  // the records' fixed parts

// The longest data descriptor: signature, CRC-32 and two 64-bit sizes.
inline constexpr std::uint64_t kLongestDescriptor = 24;

// The fields at `at`, which the caller has checked lie inside `bytes`.
inline const unsigned char* At(std::string_view bytes, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + at;
}
inline std::uint16_t U16(std::string_view bytes, std::size_t at) {
  return Little16(At(bytes, at));
}
inline std::uint32_t U32(std::string_view bytes, std::size_t at) {
  return Little32(At(bytes, at));
}
inline std::uint64_t U64(std::string_view bytes, std::size_t at) {
  return Little64(At(bytes, at));
}

// Why the file cannot be built this way; the caller says what it was building.
inline std::unexpected<Error> Doubt(std::string_view why) {
  return Fail(MakeError("{}", why));
}

}  // namespace fendrel::utils::zipdelta
