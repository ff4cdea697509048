#pragma once

// Building a zip file from an older one and byte ranges of the new one: the
// new file's end records and central directory, read from its last bytes;
// its entries matched against the old file's by name, CRC-32, method and
// sizes; the ranges still to fetch (neighbours joined when the gap between
// them is small); and the new file written in its own byte order from what
// was fetched and what the old file holds. Nothing here touches a network or
// a file: the caller hands in readers and a writer.
//
// Whatever does not read as one plain zip file (one disk, records where the
// end records say, entries that follow each other without overlapping, one
// entry per name, local headers that agree with the directory) is an error,
// never a guess: the caller then fetches the whole file.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::utils::zipdelta {

// `length` bytes from `offset`.
struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::uint64_t end() const { return offset + length; }
  bool operator==(const ByteSpan&) const = default;
};

// How many bytes of the end of a file are asked for first: the end records
// with the longest comment, and the directory of a few hundred entries.
inline constexpr std::uint64_t kTailGuess = 128 * 1024;
// A directory larger than this is not worth the memory: the whole file is fetched.
inline constexpr std::uint64_t kMaxDirectoryBytes = 8 * 1024 * 1024;
// Two ranges closer than this are fetched as one, the bytes between included.
inline constexpr std::uint64_t kDefaultJoinGap = 16 * 1024;

// The last bytes of a file and where they start.
struct Tail {
  std::string bytes;
  std::uint64_t offset = 0;
  std::uint64_t fileSize = 0;
};

struct Entry {
  std::string name;  // the directory record's bytes
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
  // From the local header to the next entry's (or the directory): header,
  // data and data descriptor.
  std::uint64_t span = 0;

  bool HasDescriptor() const { return (flags & 0x0008) != 0; }
  bool Encrypted() const { return (flags & 0x0001) != 0; }
};

struct Layout {
  std::uint64_t fileSize = 0;
  std::uint64_t directoryOffset = 0;
  std::vector<Entry> entries;  // in the order of their local headers
  // The file's last bytes as read, from at least the directory to the end.
  Tail tail;
};

// The last `length` bytes of the file (all of it when shorter), with its size.
using TailReader = std::function<Result<Tail>(std::uint64_t length)>;
// Exactly the bytes of `span`.
using SpanReader = std::function<Result<std::string>(ByteSpan span)>;

// Reads the end records and the directory: the last kTailGuess bytes, then,
// when the directory starts before them, the bytes up to them.
Result<Layout> ReadLayout(const TailReader& readTail, const SpanReader& read,
                          std::uint64_t tailGuess = kTailGuess);

// What a new file is built from.
struct Plan {
  std::uint64_t fileSize = 0;
  std::size_t entries = 0;
  std::size_t reused = 0;
  // The ranges to fetch, in order, none overlapping the tail already read.
  std::vector<ByteSpan> fetches;
  // Bytes of the new file copied from the kept one: [begin, end) of the new
  // file, whose data begins at the entry's local header plus its length
  // (known once the header is fetched), from keptData in the kept file.
  struct Copy {
    ByteSpan span;
    std::size_t entry = 0;  // in the new layout
    std::uint64_t keptData = 0;
  };
  std::vector<Copy> copies;
};

// Matches the new entries with the kept ones and plans the new file. Reading
// a kept entry's local header (its data's offset) goes through `readKept`.
Result<Plan> PlanDelta(const Layout& fresh, const Layout& kept, const SpanReader& readKept,
                       std::uint64_t joinGap = kDefaultJoinGap);

// Where fetched bytes go: the sink takes a range's bytes in order.
using FetchSink = std::function<Result<>(std::span<const char> bytes)>;
using Fetcher = std::function<Result<>(ByteSpan span, const FetchSink& sink)>;
// Reads kept bytes at `offset` into `out`, all of them.
using KeptReader = std::function<Result<>(std::uint64_t offset, std::span<char> out)>;
// Takes the new file's bytes in order.
using Writer = std::function<Result<>(std::span<const char> bytes)>;

// Writes the new file from its first byte to its last through `write`:
// fetched ranges, copies of kept data and the tail already read. Each copied
// entry's local header is checked against its directory record first. The
// bytes fetched.
Result<std::uint64_t> Assemble(const Plan& plan, const Layout& fresh, const Fetcher& fetch,
                               const KeptReader& readKept, const Writer& write);

}  // namespace fendrel::utils::zipdelta
