#include "plugin/utils/zip_directory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "plugin/utils/zip_records.hpp"

namespace fendrel::utils {
namespace {

using namespace zip;  // the records' fixed parts and field reads

// How far from the end of the file an end record is looked for: the record,
// the longest comment, and room for a zip64 locator before the record.
constexpr std::size_t kEndSearch = kEndSize + 0xFFFF + kZip64LocatorSize;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;
constexpr std::uint32_t kAll16 = 0xFFFF;
// An InfoZIP archive of more than 65,535 entries without zip64 counts them in
// 16 bits: libzip reads on while whole records follow.
constexpr std::uint64_t kCountWrap = 0x10000;
constexpr std::uint64_t kMaxOffset = INT64_MAX;  // what libzip can seek to
constexpr std::size_t kDirectoryBuffer = 64 * 1024;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::unexpected<Error> NotOpened(std::string_view why) {
  return Fail(MakeError(" Failed to open zip file, error:  {}", why));
}

std::unexpected<Error> Inconsistent(std::string_view why) {
  return Fail(MakeError(" Failed to open zip file, error:  Zip archive inconsistent: {}", why));
}

std::unexpected<Error> RefuseRecord(std::string_view name, std::string_view why) {
  return Fail(MakeError("Refused archive entry \"{}\": {}", name, why));
}

std::unexpected<Error> TooMany(std::uint64_t cap, std::optional<std::uint64_t> declared) {
  return Fail(Error(std::make_shared<TooManyEntries>(cap, declared)));
}

// The CRC-32 of zip files (and of the Unicode path field).
std::uint32_t Crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char c : bytes) crc = kTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFF;
}

// What libzip takes a name's bytes for when the entry does not say: ASCII,
// UTF-8 by the shape of its sequences (it checks no more), or else CP437.
enum class NameBytes { kAscii, kUtf8, kCp437 };

NameBytes GuessNameBytes(std::string_view text) {
  NameBytes guess = NameBytes::kAscii;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    guess = NameBytes::kUtf8;
    std::size_t more = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
    } else {
      return NameBytes::kCp437;
    }
    if (i + more >= text.size()) return NameBytes::kCp437;
    for (std::size_t j = 1; j <= more; ++j) {
      if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) return NameBytes::kCp437;
    }
    i += more;
  }
  return guess;
}

// Code page 437 in Unicode, as libzip converts it (graphic characters for
// the control codes).
constexpr std::array<std::uint16_t, 256> kCp437 = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const std::uint32_t code = kCp437[static_cast<unsigned char>(c)];
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// The directory an end record declares: the one at `at` of `tail`, the last
// bytes of the file (from `tailAt`). The zip64 end record is taken whenever a
// locator stands before it, whatever the classic fields hold.
Result<CentralDirectory> ReadEnd(ZipFile& file, const std::vector<unsigned char>& tail,
                                 std::uint64_t tailAt, std::size_t at) {
  const unsigned char* end = tail.data() + at;
  const std::uint64_t endAt = tailAt + at;
  CentralDirectory directory;
  if (at >= kZip64LocatorSize && Little32(end - kZip64LocatorSize) == kZip64LocatorSignature) {
    const unsigned char* locator = end - kZip64LocatorSize;
    std::uint32_t disks = Little16(locator + 4);
    std::uint32_t endDisk = Little16(locator + 6);
    const std::uint64_t recordAt = Little64(locator + 8);
    if (recordAt > kMaxOffset) return NotOpened("Seek error: the zip64 end record lies too far");
    if (recordAt + kZip64EndSize > endAt - kZip64LocatorSize) {
      return Inconsistent("the zip64 end record does not lie before its locator");
    }
    std::array<unsigned char, kZip64EndSize> record{};
    if (recordAt >= tailAt) {
      std::memcpy(record.data(), tail.data() + static_cast<std::size_t>(recordAt - tailAt),
                  record.size());
    } else if (auto read = file.ReadAt(recordAt, record.data(), record.size()); !read) {
      return Fail(read.error());
    }
    if (Little32(record.data()) != kZip64EndSignature) {
      return Inconsistent("no zip64 end record where its locator points");
    }
    if (disks == kAll16) disks = Little32(record.data() + 16);
    if (endDisk == kAll16) endDisk = Little32(record.data() + 20);
    directory.entries = Little64(record.data() + 32);
    if (disks != 0 || endDisk != 0 || Little64(record.data() + 24) != directory.entries) {
      return NotOpened("Multi-disk zip archives not supported");
    }
    directory.size = Little64(record.data() + 40);
    directory.offset = Little64(record.data() + 48);
    if (directory.offset > kMaxOffset || directory.size > kMaxOffset) {
      return NotOpened("Seek error: the central directory lies too far");
    }
    if (directory.offset + directory.size > recordAt) {
      return Inconsistent("the central directory runs past its zip64 end record");
    }
    if (directory.entries > directory.size / kCentralHeaderSize) {
      return Inconsistent(fmt::format("the central directory declares {} entries in {} bytes",
                                      directory.entries, directory.size));
    }
    directory.zip64 = true;
  } else {
    if (Little32(end + 4) != 0) return NotOpened("Multi-disk zip archives not supported");
    directory.entries = Little16(end + 10);
    if (Little16(end + 8) != directory.entries) return NotOpened("Not a zip archive");
    directory.size = Little32(end + 12);
    directory.offset = Little32(end + 16);
  }
  if (directory.offset + directory.size > endAt) {
    return Inconsistent("the central directory runs past its end record");
  }
  if (Little16(end + 20) > tail.size() - at - kEndSize) {
    return Inconsistent("the archive comment runs past the end of the file");
  }
  return directory;
}

// The extra fields of a record, as libzip parses them: the first of each kind.
struct ExtraFields {
  std::optional<std::string_view> zip64;
  std::optional<std::string_view> unicodePath;
};

// The fields, or nothing when they run past their length (a few zero bytes
// after the last field are padding).
std::optional<ExtraFields> ParseExtra(std::string_view extra) {
  ExtraFields fields;
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    const std::uint16_t id = Little16(Bytes(extra) + at);
    const std::size_t length = Little16(Bytes(extra) + at + 2);
    if (length > extra.size() - at - 4) return std::nullopt;
    const std::string_view data = extra.substr(at + 4, length);
    if (id == kExtraZip64 && !fields.zip64) fields.zip64 = data;
    if (id == kExtraUnicodePath && !fields.unicodePath) fields.unicodePath = data;
    at += 4 + length;
  }
  if (extra.substr(at).find_first_not_of('\0') != std::string_view::npos) return std::nullopt;
  return fields;
}

// Reads the zip64 field's values in turn; one read past its end gives 0 and
// fails the field, as libzip reads it.
class Zip64Field {
 public:
  explicit Zip64Field(std::string_view data) : data_(data) {}
  std::uint64_t Next(int width) {
    if (!ok_ || data_.size() - at_ < static_cast<std::size_t>(width)) {
      ok_ = false;
      return 0;
    }
    const std::uint64_t value = Little(Bytes(data_) + at_, width);
    at_ += static_cast<std::size_t>(width);
    return value;
  }
  bool ReadWhole() const { return ok_ && at_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// A zip64 field longer than what it stands for passes when it holds all
// three values (and the disk) and they agree.
bool Zip64FieldMatches(std::string_view field, std::uint64_t size, std::uint64_t compressed,
                       std::uint64_t offset, std::uint64_t disk) {
  if (field.size() != 24 && field.size() != 28) return false;
  const unsigned char* bytes = Bytes(field);
  return (field.size() == 24 || Little32(bytes + 24) == disk) && Little64(bytes) == size &&
         Little64(bytes + 8) == compressed && Little64(bytes + 16) == offset;
}

// Whether the records of `directory` read through (or up to the cap, which
// the inspection refuses anyway); the error of the first that does not.
Result<> ReadsThrough(ZipFile& file, const CentralDirectory& directory, std::uint64_t maxEntries) {
  CentralDirectoryCursor cursor(file, directory, maxEntries);
  PackageEntry entry;
  for (;;) {
    auto next = cursor.Next(entry);
    if (!next) {
      if (next.error().As<TooManyEntries>() != nullptr) return {};
      return Fail(next.error());
    }
    if (!*next) return {};
  }
}

// The central directory, found as libzip finds it: every end record in the
// last 64 KiB of the file that declares a directory it could hold. libzip
// picks among several by reading every entry's local header; here the
// package is refused when more than one such directory reads through.
Result<CentralDirectory> FindDirectory(ZipFile& file, std::uint64_t maxEntries) {
  if (file.size() < kEndSize) return NotOpened("Not a zip archive");
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kEndSearch));
  const std::uint64_t tailAt = file.size() - length;
  std::vector<unsigned char> tail(length);
  if (auto read = file.ReadAt(tailAt, tail.data(), length); !read) return Fail(read.error());
  std::vector<CentralDirectory> declared;
  Result<CentralDirectory> last = NotOpened("Not a zip archive");
  for (std::size_t at = length >= kEndSearch ? kZip64LocatorSize : 0; at + kEndSize <= length;
       ++at) {
    if (Little32(tail.data() + at) != kEndSignature) continue;
    last = ReadEnd(file, tail, tailAt, at);
    if (last && std::find(declared.begin(), declared.end(), *last) == declared.end()) {
      declared.push_back(*last);
    }
  }
  if (declared.empty()) return last;
  if (declared.size() == 1) return declared.front();
  std::optional<CentralDirectory> found;
  Result<> failed;
  for (const CentralDirectory& directory : declared) {
    auto read = ReadsThrough(file, directory, maxEntries);
    if (!read) {
      failed = read;
      continue;
    }
    if (found) {
      return NotOpened(fmt::format(
          "Zip archive inconsistent: two end records declare central directories that read "
          "through (at {} and at {})",
          found->offset, directory.offset));
    }
    found = directory;
  }
  if (!found) return Fail(failed.error());
  return *found;
}

}  // namespace

std::string TooManyEntries::Text() const {
  if (declared_) {
    return fmt::format("Refused package: it holds {} entries, more than the {} allowed", *declared_,
                       cap_);
  }
  return fmt::format("Refused package: it holds more than the {} entries allowed", cap_);
}

ZipFile::~ZipFile() {
  if (file_ != nullptr) std::fclose(file_);
}

Result<> ZipFile::Open(const std::string& archive) {
  auto host = platform::HostPath(archive);
  if (!host) return NotOpened(host.error().Text());
  file_ = platform::OpenFileNotInherited(platform::PathText(*host), "rb");
  if (file_ == nullptr) return NotOpened(std::strerror(errno));
  auto size = platform::SizeOfOpenFile(file_);
  if (!size) return NotOpened(size.error().Text());
  size_ = *size;
  return {};
}

Result<> ZipFile::ReadAt(std::uint64_t offset, unsigned char* out, std::size_t count) {
  if (offset > size_ || count > size_ - offset) {
    return NotOpened(
        fmt::format("Read error: {} bytes at {} lie past the end of the file", count, offset));
  }
  const bool readOn = position_ && offset >= *position_ && offset - *position_ <= skipped_.size();
  const auto gap = readOn ? static_cast<std::size_t>(offset - *position_) : 0;
  position_.reset();
  if (!readOn) {
    if (auto sought = platform::SeekFile(file_, offset); !sought) {
      return NotOpened(fmt::format("Seek error: {}", sought.error()));
    }
  }
  if ((gap > 0 && std::fread(skipped_.data(), 1, gap, file_) != gap) ||
      std::fread(out, 1, count, file_) != count) {
    return NotOpened(fmt::format("Read error: {}", std::ferror(file_) != 0
                                                       ? std::strerror(errno)
                                                       : "the file ended before its size"));
  }
  position_ = offset + count;
  return {};
}

CentralDirectoryCursor::CentralDirectoryCursor(ZipFile& file, const CentralDirectory& directory,
                                               std::uint64_t maxEntries)
    : file_(file),
      directory_(directory),
      maxEntries_(maxEntries),
      expected_(directory.entries),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kDirectoryBuffer, directory.size))) {
}

Result<bool> CentralDirectoryCursor::Next(PackageEntry& entry) {
  auto more = MoreRecords();
  if (!more || !*more) return more;
  std::array<unsigned char, kCentralHeaderSize> header{};
  if (auto taken = ReadRecord(header.data()); !taken) return Fail(taken.error());

  // libzip hands a name out as a C string, its NUL bytes made blanks.
  std::replace(raw_.begin(), raw_.end(), '\0', ' ');
  const std::uint16_t flags = Little16(header.data() + 8);
  const bool utf8 = (flags & kFlagUtf8) != 0;
  if (utf8 && GuessNameBytes(raw_) == NameBytes::kCp437) {
    return RefuseRecord(raw_, "its name is marked UTF-8 but is not");
  }
  const auto extra = ParseExtra(extra_);
  if (!extra) return RefuseRecord(raw_, "its extra fields run past their length");
  if (utf8 && GuessNameBytes(comment_) == NameBytes::kCp437) {
    return RefuseRecord(raw_, "its comment is marked UTF-8 but is not");
  }
  entry.name = NameOf(flags, extra->unicodePath);
  if (auto sized = SizesOf(header.data(), extra->zip64, entry); !sized) return Fail(sized.error());
  const std::uint16_t method = Little16(header.data() + 10);
  entry.method = method;
  entry.crc = Little32(header.data() + 16);
  entry.encrypted = (flags & kFlagEncrypted) != 0 || method == kMethodWinZipAes;
  entry.system = static_cast<std::uint8_t>(Little16(header.data() + 4) >> 8);
  entry.attributes = Little32(header.data() + 38);
  return true;
}

// Whether another record is due: false once the directory's bytes are all
// read, with as many records as it declares (a 16-bit count may have wrapped).
Result<bool> CentralDirectoryCursor::MoreRecords() {
  const std::uint64_t left = directory_.size - used_;
  if (left == 0) {
    if (read_ != expected_) {
      return Inconsistent(
          fmt::format("the central directory declares {} entries, its {} bytes hold {}",
                      directory_.entries, directory_.size, read_));
    }
    return false;
  }
  if (read_ == expected_) {
    if (directory_.zip64 || left < kCentralHeaderSize) {
      return Inconsistent(fmt::format(
          "the central directory declares {} entries in {} bytes, its records end {} bytes before",
          directory_.entries, directory_.size, left));
    }
    expected_ += kCountWrap;
  }
  if (read_ >= maxEntries_) return TooMany(maxEntries_, std::nullopt);
  return true;
}

// The record's fixed header (kCentralHeaderSize bytes), then its name, extra
// fields and comment.
Result<> CentralDirectoryCursor::ReadRecord(unsigned char* header) {
  if (auto taken = Take(header, kCentralHeaderSize); !taken) return taken;
  if (Little32(header) != kCentralSignature) {
    return Inconsistent(
        fmt::format("entry {} of the central directory has no signature", read_ + 1));
  }
  raw_.resize(Little16(header + 28));
  extra_.resize(Little16(header + 30));
  comment_.resize(Little16(header + 32));
  for (std::string* part : {&raw_, &extra_, &comment_}) {
    if (auto taken = Take(reinterpret_cast<unsigned char*>(part->data()), part->size()); !taken) {
      return taken;
    }
  }
  ++read_;
  return {};
}

// The entry's sizes and offset, from its zip64 field where the header says so.
Result<> CentralDirectoryCursor::SizesOf(const unsigned char* header,
                                         const std::optional<std::string_view>& zip64,
                                         PackageEntry& entry) const {
  std::uint64_t compressed = Little32(header + 20);
  std::uint64_t size = Little32(header + 24);
  std::uint64_t disk = Little16(header + 34);
  std::uint64_t offset = Little32(header + 42);
  if (size == kAll32 || compressed == kAll32 || offset == kAll32) {
    if (!zip64) return RefuseRecord(entry.name, "its sizes lack their zip64 field");
    Zip64Field field(*zip64);
    if (size == kAll32) size = field.Next(8);
    if (compressed == kAll32) compressed = field.Next(8);
    if (offset == kAll32) offset = field.Next(8);
    if (disk == kAll16) disk = field.Next(4);
    if (!field.ReadWhole() && !Zip64FieldMatches(*zip64, size, compressed, offset, disk)) {
      return RefuseRecord(entry.name, "its zip64 field does not hold its sizes");
    }
  }
  if (offset > kMaxOffset) return RefuseRecord(entry.name, "its data lies too far to be read");
  entry.size = size;
  entry.compressedSize = compressed;
  entry.offset = offset;
  return {};
}

// The next `count` bytes of the directory; the directory ending first is
// an inconsistent archive.
Result<> CentralDirectoryCursor::Take(unsigned char* out, std::size_t count) {
  if (count > directory_.size - used_) {
    return Inconsistent(
        fmt::format("entry {} runs past the end of the central directory", read_ + 1));
  }
  while (count > 0) {
    if (at_ == filled_) {
      const std::uint64_t rest = directory_.size - used_;
      filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), rest));
      at_ = 0;
      if (auto read = file_.ReadAt(directory_.offset + used_, buffer_.data(), filled_); !read) {
        filled_ = 0;
        return read;
      }
    }
    const std::size_t n = std::min(count, filled_ - at_);
    std::memcpy(out, buffer_.data() + at_, n);
    out += n;
    at_ += n;
    used_ += n;
    count -= n;
  }
  return {};
}

// The name libzip gives the entry: the Unicode path field's when its CRC is
// the name's and it is UTF-8 (up to a NUL), the name as it stands when
// marked UTF-8 or shaped so, else the name read as CP437.
std::string CentralDirectoryCursor::NameOf(std::uint16_t flags,
                                           std::optional<std::string_view> unicodePath) const {
  if (unicodePath && unicodePath->size() >= 5 && unicodePath->front() == 1 &&
      Little32(Bytes(*unicodePath) + 1) == Crc32(raw_)) {
    const std::string_view unicode = unicodePath->substr(5);
    if (!unicode.empty() && GuessNameBytes(unicode) != NameBytes::kCp437) {
      return std::string(unicode.substr(0, unicode.find('\0')));
    }
  }
  if ((flags & kFlagUtf8) == 0 && GuessNameBytes(raw_) == NameBytes::kCp437) {
    return Cp437ToUtf8(raw_);
  }
  return raw_;
}

Result<CentralDirectory> OpenCentralDirectory(ZipFile& file, const std::string& archive,
                                              std::uint64_t maxEntries) {
  if (auto opened = file.Open(archive); !opened) return Fail(opened.error());
  auto directory = FindDirectory(file, maxEntries);
  if (!directory) return Fail(directory.error());
  if (directory->entries > maxEntries) return TooMany(maxEntries, directory->entries);
  return directory;
}

Result<std::uint64_t> ListPackageEntries(const std::string& archive,
                                         const std::function<Result<>(const PackageEntry&)>& visit,
                                         std::uint64_t maxEntries) {
  try {
    ZipFile file;
    auto directory = OpenCentralDirectory(file, archive, maxEntries);
    if (!directory) return Fail(directory.error());
    CentralDirectoryCursor cursor(file, *directory, maxEntries);
    PackageEntry entry;
    for (;;) {
      auto next = cursor.Next(entry);
      if (!next) return Fail(next.error());
      if (!*next) return cursor.count();
      if (auto visited = visit(entry); !visited) return Fail(visited.error());
    }
  } catch (const std::bad_alloc&) {
    return Fail(MakeError("{}", kListingOutOfMemory));
  }
}

}  // namespace fendrel::utils
