#include "plugin/utils/zip_local_header.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "plugin/utils/zip_records.hpp"

namespace fendrel::utils {
namespace {

using namespace zip;  // the records' fixed parts and field reads

using LocalRefusal = std::optional<std::string>;

// The zip64 field of a local header's extra fields, or nothing.
std::optional<std::string_view> LocalZip64Field(std::string_view extra) {
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data()) + at;
    const std::size_t length = Little16(bytes + 2);
    if (length > extra.size() - at - 4) return std::nullopt;
    if (Little16(bytes) == kExtraZip64) return extra.substr(at + 4, length);
    at += 4 + length;
  }
  return std::nullopt;
}

// The sizes a zip64 local header keeps in its extra fields (at `extraAt`), in
// place of the 0xFFFFFFFF that stand for them; a refusal when they are not
// there and no data descriptor holds them.
Result<LocalRefusal> ReadZip64Sizes(ZipFile& file, std::uint64_t extraAt, std::uint64_t extraLength,
                                    bool deferred, std::uint64_t& size, std::uint64_t& compressed) {
  std::vector<unsigned char> extra(static_cast<std::size_t>(extraLength));
  if (auto read = file.ReadAt(extraAt, extra.data(), extra.size()); !read) {
    return Fail(read.error());
  }
  const auto field =
      LocalZip64Field(std::string_view(reinterpret_cast<const char*>(extra.data()), extra.size()));
  // The values stand in the order of the fields they replace.
  std::size_t at = 0;
  for (std::uint64_t* value : {&size, &compressed}) {
    if (*value != kAll32) continue;
    if (field && field->size() - at >= 8) {
      *value = Little64(reinterpret_cast<const unsigned char*>(field->data()) + at);
      at += 8;
    } else if (deferred) {
      *value = 0;  // left to the data descriptor
    } else {
      return LocalRefusal("its local header's zip64 field does not hold its sizes");
    }
  }
  return LocalRefusal();
}

}  // namespace

Result<std::optional<std::string>> LocalHeaderRefusal(ZipFile& file, const PackageEntry& entry,
                                                      std::uint64_t dataEnd) {
  if (entry.offset > dataEnd || dataEnd - entry.offset < kLocalHeaderSize) {
    return LocalRefusal("its local header lies past the start of the central directory");
  }
  std::array<unsigned char, kLocalHeaderSize> header{};
  if (auto read = file.ReadAt(entry.offset, header.data(), header.size()); !read) {
    return Fail(read.error());
  }
  if (Little32(header.data()) != kLocalSignature) {
    return LocalRefusal("there is no local header where the central directory points");
  }
  const std::uint16_t flags = Little16(header.data() + 6);
  const std::uint16_t method = Little16(header.data() + 8);
  std::uint64_t crc = Little32(header.data() + 14);
  std::uint64_t compressed = Little32(header.data() + 18);
  std::uint64_t size = Little32(header.data() + 22);
  const std::uint64_t nameLength = Little16(header.data() + 26);
  const std::uint64_t extraLength = Little16(header.data() + 28);
  // Where libzip starts reading the entry's data.
  const std::uint64_t dataAt = entry.offset + kLocalHeaderSize + nameLength + extraLength;
  if (dataAt > dataEnd || dataEnd - dataAt < entry.compressedSize) {
    return LocalRefusal("its data runs past the start of the central directory");
  }
  if (method != entry.method) {
    return LocalRefusal(
        fmt::format("its local header says compression method {}, the central "
                    "directory {}",
                    method, entry.method));
  }
  const bool encrypted = (flags & kFlagEncrypted) != 0 || method == kMethodWinZipAes;
  if (encrypted != entry.encrypted) {
    return LocalRefusal("its local header and the central directory disagree on its encryption");
  }
  const bool deferred = (flags & kFlagDataDescriptor) != 0;
  if (size == kAll32 || compressed == kAll32) {
    auto zip64 = ReadZip64Sizes(file, entry.offset + kLocalHeaderSize + nameLength, extraLength,
                                deferred, size, compressed);
    if (!zip64 || *zip64) return zip64;
  }
  // With a data descriptor, 0 says "after the data", not the value.
  const auto differs = [deferred](std::uint64_t local, std::uint64_t central) {
    return local != central && !(deferred && local == 0);
  };
  if (differs(size, entry.size) || differs(compressed, entry.compressedSize) ||
      differs(crc, entry.crc)) {
    return LocalRefusal(fmt::format(
        "its local header declares {} bytes ({} compressed, CRC-32 {:08x}), the central "
        "directory {} bytes ({} compressed, CRC-32 {:08x})",
        size, compressed, crc, entry.size, entry.compressedSize, entry.crc));
  }
  return LocalRefusal();
}

}  // namespace fendrel::utils
