// Reading a zip file's layout from its last bytes: the end records, the
// zip64 ones when present, and the central directory record by record.

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "plugin/utils/zip_delta.hpp"
#include "plugin/utils/zip_delta_records.hpp"

namespace fendrel::utils::zipdelta {
namespace {

// Where the directory lies, as the end records declare it.
struct End {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  // The zip64 end record's place when there is one, otherwise the classic record's. ReadEnd
  // requires the directory to end exactly here.
  std::uint64_t recordsOffset = 0;  // the first byte of the end records
};

// The classic end record whose comment runs exactly to the end of the file.
std::optional<std::size_t> FindEndRecord(std::string_view bytes) {
  if (bytes.size() < kEndSize) return std::nullopt;
  // The test lowers `at` before the body runs, so the scan starts at size - kEndSize, the last
  // place a whole record fits, and still tries 0 without wrapping.
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > 0;) {
    // A comment's length is a 16-bit field, so a record starting farther back could not reach the
    // end of the file.
    if (bytes.size() - at > kEndSize + 0xFFFF) break;
    if (U32(bytes, at) == kEndSignature && at + kEndSize + U16(bytes, at + 20) == bytes.size()) {
      return at;
    }
  }
  return std::nullopt;
}

// The zip64 end record the locator before the classic record at `at` names.
Result<End> ReadZip64End(const Tail& tail, std::size_t at) {
  const std::string_view bytes = tail.bytes;
  // This cannot wrap: ReadEnd calls here only after finding the locator's signature that many
  // bytes before `at`.
  const std::size_t locator = at - kZip64LocatorSize;
  if (U32(bytes, locator + 4) != 0 || U32(bytes, locator + 16) != 1) {
    return Doubt("the zip64 locator names another disk");
  }
  const std::uint64_t recordAt = U64(bytes, locator + 8);
  const std::uint64_t locatorAt = tail.offset + locator;
  // Both offsets count from the start of the file. The order matters: the first two tests keep the
  // subtraction from wrapping, and together the three put the record's fixed part inside the tail
  // before any field of it is read.
  if (recordAt < tail.offset || recordAt > locatorAt || locatorAt - recordAt < kZip64EndSize) {
    return Doubt("the zip64 end record does not lie before its locator");
  }
  const auto record = static_cast<std::size_t>(recordAt - tail.offset);
  // The record's size field leaves out its own first 12 bytes, the signature and the size itself.
  // A record starting 56 bytes before the locator must therefore store 44.
  if (U32(bytes, record) != kZip64EndSignature ||
      12 + U64(bytes, record + 4) != locatorAt - recordAt) {
    return Doubt("no zip64 end record right before its locator");
  }
  if (U32(bytes, record + 16) != 0 || U32(bytes, record + 20) != 0 ||
      U64(bytes, record + 24) != U64(bytes, record + 32)) {
    return Doubt("the zip64 end record spans several disks");
  }
  return End{U64(bytes, record + 32), U64(bytes, record + 40), U64(bytes, record + 48), recordAt};
}

Result<End> ReadEnd(const Tail& tail) {
  const std::string_view bytes = tail.bytes;
  const auto at = FindEndRecord(bytes);
  if (!at) return Doubt("no end of central directory record");
  End end;
  // Once a locator is found, the classic record's counts, sizes and disk fields are not consulted;
  // a failure in the zip64 records is final, with no fall back to them.
  if (*at >= kZip64LocatorSize && U32(bytes, *at - kZip64LocatorSize) == kZip64LocatorSignature) {
    auto zip64 = ReadZip64End(tail, *at);
    if (!zip64) return zip64;
    end = *zip64;
  } else {
    const std::uint16_t count = U16(bytes, *at + 10);
    end = End{count, U32(bytes, *at + 12), U32(bytes, *at + 16), tail.offset + *at};
    // All-ones values refer to a zip64 record, and none was found. An archive of exactly 65,535
    // entries without one is refused too.
    if (count == 0xFFFF || end.directorySize == 0xFFFFFFFF || end.directoryOffset == 0xFFFFFFFF) {
      return Doubt("zip64 values without zip64 end records");
    }
    if (U16(bytes, *at + 4) != 0 || U16(bytes, *at + 6) != 0 || U16(bytes, *at + 8) != count) {
      return Doubt("the end record spans several disks");
    }
  }
  // Equality leaves no room for a gap: a directory at 1000 of 200 bytes needs end records at 1200.
  // Comparing first keeps the subtraction from wrapping.
  if (end.directoryOffset > end.recordsOffset ||
      end.recordsOffset - end.directoryOffset != end.directorySize) {
    return Doubt("the directory does not end where the end records begin");
  }
  if (end.directorySize > kMaxDirectoryBytes) {
    return Doubt(fmt::format("a directory of {} bytes, more than {}", end.directorySize,
                             kMaxDirectoryBytes));
  }
  // Each record takes at least its fixed header, so a higher count cannot be true. This also
  // bounds what ReadDirectory reserves, and dividing avoids the overflow a multiplication could
  // have.
  if (end.entries > end.directorySize / kCentralHeaderSize) {
    return Doubt(fmt::format("{} entries declared in {} bytes", end.entries, end.directorySize));
  }
  return end;
}

// The values of a record's zip64 extra field that stand for the fields at
// their all-ones value, in the field's order.
Result<> ReadZip64Extra(std::string_view extra, Entry& entry, bool wideOffset) {
  while (extra.size() >= 4) {
    const std::uint16_t id = U16(extra, 0);
    const std::uint16_t length = U16(extra, 2);
    if (extra.size() - 4 < length)
      return Doubt(fmt::format("a cut extra field in \"{}\"", entry.name));
    std::string_view data = extra.substr(4, length);
    extra.remove_prefix(4u + length);
    if (id != kExtraZip64) continue;
    // Only values whose header field is all ones are stored, packed in this order. If size and
    // localOffset are wide but compressedSize is not, bytes 0 to 7 hold the size and 8 to 15 the
    // offset.
    for (std::uint64_t* field : {&entry.size, &entry.compressedSize, &entry.localOffset}) {
      if (field == &entry.localOffset ? !wideOffset : *field != 0xFFFFFFFF) continue;
      if (data.size() < 8) return Doubt(fmt::format("a cut zip64 field in \"{}\"", entry.name));
      *field = U64(data, 0);
      data.remove_prefix(8);
    }
    // The first zip64 field settles the matter: bytes left in it and extra fields after it are not
    // looked at.
    return {};
  }
  if (entry.size == 0xFFFFFFFF || entry.compressedSize == 0xFFFFFFFF || wideOffset) {
    return Doubt(fmt::format("no zip64 field in \"{}\"", entry.name));
  }
  return {};
}

// One record at `at`; `at` moves past it.
Result<Entry> ReadRecord(std::string_view directory, std::size_t& at, std::uint64_t index) {
  if (directory.size() - at < kCentralHeaderSize || U32(directory, at) != kCentralSignature) {
    return Doubt(fmt::format("record {} of the directory is cut or lacks its signature", index));
  }
  const std::size_t nameLength = U16(directory, at + 28);
  const std::size_t extraLength = U16(directory, at + 30);
  const std::size_t commentLength = U16(directory, at + 32);
  // `at` moves only after this check, so it never passes the directory's end and the subtractions
  // here and in the next call cannot wrap.
  if (directory.size() - at - kCentralHeaderSize < nameLength + extraLength + commentLength) {
    return Doubt(fmt::format("record {} of the directory runs past it", index));
  }
  Entry entry;
  entry.flags = U16(directory, at + 8);
  entry.method = U16(directory, at + 10);
  entry.crc = U32(directory, at + 16);
  entry.compressedSize = U32(directory, at + 20);
  entry.size = U32(directory, at + 24);
  entry.localOffset = U32(directory, at + 42);
  // The name is a copy, so the entry does not depend on the directory's bytes, which ReadLayout
  // later moves. It is set before the checks below because their messages quote it.
  entry.name = std::string(directory.substr(at + kCentralHeaderSize, nameLength));
  const std::uint16_t disk = U16(directory, at + 34);
  const bool wideOffset = entry.localOffset == 0xFFFFFFFF;
  if (disk != 0) return Doubt(fmt::format("\"{}\" lies on another disk", entry.name));
  auto extra = ReadZip64Extra(directory.substr(at + kCentralHeaderSize + nameLength, extraLength),
                              entry, wideOffset);
  if (!extra) return Fail(extra.error());
  at += kCentralHeaderSize + nameLength + extraLength + commentLength;
  return entry;
}

Result<std::vector<Entry>> ReadDirectory(std::string_view directory, std::uint64_t count) {
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = ReadRecord(directory, at, i);
    if (!entry) return Fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  // Too few records already fail in ReadRecord, so with this test the count and the byte size must
  // agree exactly.
  if (at != directory.size()) {
    return Doubt(fmt::format("the directory holds more than its {} records", count));
  }
  return entries;
}

// Each entry after the one before it, none overlapping the next, one entry a
// name; each entry's span is what lies between its local header and the next.
Result<> Arrange(std::vector<Entry>& entries, std::uint64_t directoryOffset) {
  // These views point into the entries' own names, so the vector must not grow or be reordered
  // while the set lives.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    if (!names.insert(entry.name).second) {
      return Doubt(fmt::format("two entries named \"{}\"", entry.name));
    }
    // The last entry is bounded by the directory. With entries at 0 and 500 and the directory at
    // 900, the spans are 500 and 400.
    const std::uint64_t next =
        i + 1 < entries.size() ? entries[i + 1].localOffset : directoryOffset;
    if (next <= entry.localOffset) {
      return Doubt(fmt::format("\"{}\" does not lie before the entry listed after it", entry.name));
    }
    entry.span = next - entry.localOffset;
    // The span must hold at least the local header, the name and the compressed data; what is left
    // over is accepted. Subtracting instead of adding compressedSize avoids overflow when a zip64
    // field gives a huge value.
    if (entry.span < kLocalHeaderSize + entry.name.size() ||
        entry.span - kLocalHeaderSize - entry.name.size() < entry.compressedSize) {
      return Doubt(fmt::format("\"{}\" overlaps the entry after it", entry.name));
    }
  }
  return {};
}

}  // namespace

Result<Layout> ReadLayout(const TailReader& readTail, const SpanReader& read,
                          std::uint64_t tailGuess) {
  auto tail = readTail(tailGuess);
  if (!tail) return Fail(tail.error());
  // The tail must be as long as asked for, or the whole file when that is shorter, because
  // FindEndRecord takes the end of these bytes for the end of the file.
  if (tail->offset + tail->bytes.size() != tail->fileSize ||
      tail->bytes.size() != std::min(tailGuess, tail->fileSize)) {
    return Doubt("the last bytes read are not the end of the file");
  }
  auto end = ReadEnd(*tail);
  if (!end) return Fail(end.error());
  // The guess was too short to reach the directory's start. For a tail from 5000 and a directory
  // at 4200, the 800 bytes between are read and put in front. ReadEnd's size limit bounds this
  // read, since the directory ends inside the tail.
  if (end->directoryOffset < tail->offset) {
    auto before = read({end->directoryOffset, tail->offset - end->directoryOffset});
    if (!before) return Fail(before.error());
    tail->bytes.insert(0, *before);
    tail->offset = end->directoryOffset;
  }
  // Taken only after the insert above, which may move the bytes and leave an earlier view
  // dangling.
  const std::string_view directory =
      std::string_view(tail->bytes)
          .substr(static_cast<std::size_t>(end->directoryOffset - tail->offset),
                  static_cast<std::size_t>(end->directorySize));
  auto entries = ReadDirectory(directory, end->entries);
  if (!entries) return Fail(entries.error());
  if (auto arranged = Arrange(*entries, end->directoryOffset); !arranged) {
    return Fail(arranged.error());
  }
  return Layout{tail->fileSize, end->directoryOffset, std::move(*entries), std::move(*tail)};
}

}  // namespace fendrel::utils::zipdelta
