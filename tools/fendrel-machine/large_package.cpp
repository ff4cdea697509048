/*
 * Builds a Zip64 archive by hand from one list of members. Sizes and CRCs are worked out first,
 * then each local header goes out while the running position is kept as that member's offset, and
 * last come the central headers, which need those offsets, with the end records. Bytes gathers
 * each of these pieces in memory before it is written. The zeros are never written: their CRC is
 * calculated and the file position is moved past them.
 */
#include "large_package.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::machine_tool {
namespace {

// In a 32-bit size or offset field this says that the real value stands in a Zip64 field.
constexpr std::uint32_t kAll32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Version = 45;

class Bytes {
 public:
  Bytes& u16(std::uint16_t value) { return put(value, 2); }
  Bytes& u32(std::uint32_t value) { return put(value, 4); }
  Bytes& u64(std::uint64_t value) { return put(value, 8); }
  Bytes& text(std::string_view value) {
    data_.append(value);
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  // Appends the low `width` bytes, lowest first, as zip wants them on any host: 0x0102 with width
  // 2 gives 02 01.
  Bytes& put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string data_;
};

// The CRC-32 of `size` zero bytes.
std::uint32_t ZerosCrc(std::uint64_t size) {
  const std::vector<unsigned char> zeros(1 << 20);
  uLong crc = crc32(0, nullptr, 0);
  while (size > 0) {
    // zlib takes a 32-bit length, so a larger size has to go in pieces; 2.5 MiB goes as 1, 1 and
    // 0.5 MiB.
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(size, zeros.size()));
    crc = crc32(crc, zeros.data(), piece);
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

struct Member {
  std::string name;
  std::uint64_t size;
  std::uint32_t crc;
  std::uint64_t offset;  // of its local header
};

// A local header; every size goes in its Zip64 field, as a streaming reader
// of a member past 4 GiB needs.
std::string LocalHeader(const Member& member) {
  Bytes header;
  header.u32(0x04034b50).u16(kZip64Version).u16(0).u16(0).u16(0).u16(0x21);
  header.u32(member.crc).u32(kAll32).u32(kAll32);
  // The extra field's 20 bytes are a tag and a length of 2 each and two sizes of 8.
  header.u16(static_cast<std::uint16_t>(member.name.size())).u16(20).text(member.name);
  header.u16(1).u16(16).u64(member.size).u64(member.size);
  return header.data();
}

std::string CentralHeader(const Member& member) {
  Bytes header;
  header.u32(0x02014b50).u16(kZip64Version).u16(kZip64Version).u16(0).u16(0).u16(0).u16(0x21);
  header.u32(member.crc).u32(kAll32).u32(kAll32);
  // Here the extra field has 28 bytes, 4 + 24, as the offset joins the two sizes.
  header.u16(static_cast<std::uint16_t>(member.name.size())).u16(28).u16(0).u16(0).u16(0).u32(0);
  header.u32(kAll32).text(member.name);
  header.u16(1).u16(24).u64(member.size).u64(member.size).u64(member.offset);
  return header.data();
}

}  // namespace

Result<> WriteLargePackage(const std::filesystem::path& zip, std::uint64_t size) {
  std::ofstream out(zip, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(MakeError("cannot write {}: {}", zip.string(), std::strerror(errno)));
  const std::string version = "large\r\n";
  std::vector<Member> members{
      {"VOVARU/large.bin", size, ZerosCrc(size), 0},
      {"VOVARU/version.txt", version.size(),
       static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(version.data()),
                                        static_cast<uInt>(version.size()))),
       0}};
  std::uint64_t at = 0;
  for (auto& member : members) {
    // With 5 GiB the first header takes 30 + 16 + 20 = 66 bytes, so the second member's offset is
    // 5368709120 + 66 = 5368709186, more than 32 bits hold.
    member.offset = at;
    const std::string header = LocalHeader(member);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    at += header.size();
    if (member.name.ends_with("large.bin")) {
      // The zeros as a hole: what is written next ends it.
      at += member.size;
      out.seekp(static_cast<std::streamoff>(at));
    } else {
      out.write(version.data(), static_cast<std::streamsize>(version.size()));
      at += version.size();
    }
  }
  const std::uint64_t directory = at;
  Bytes tail;
  for (const auto& member : members) tail.text(CentralHeader(member));
  const std::uint64_t directorySize = tail.data().size();
  const std::uint64_t record = directory + directorySize;
  // The 44 counts what follows it in this record: 2 + 2 + 4 + 4 + 4 * 8 bytes.
  tail.u32(0x06064b50).u64(44).u16(kZip64Version).u16(kZip64Version).u32(0).u32(0);
  tail.u64(members.size()).u64(members.size()).u64(directorySize).u64(directory);
  tail.u32(0x07064b50).u32(0).u64(record).u32(1);
  tail.u32(0x06054b50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).u32(kAll32).u32(kAll32).u16(0);
  out.write(tail.data().data(), static_cast<std::streamsize>(tail.data().size()));
  // Closing flushes the buffer, so a write that fails only now still shows in the check below.
  out.close();
  if (!out) return Fail(MakeError("cannot write {}: {}", zip.string(), std::strerror(errno)));
  return {};
}

}  // namespace fendrel::machine_tool
