// Matching the new entries with the kept ones, planning what to fetch, and
// writing the new file in its own order.

#include "plugin/utils/zip_delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "plugin/utils/zip_delta_records.hpp"

namespace fendrel::utils::zipdelta {
namespace {

// Kept data is copied through a buffer of this size.
constexpr std::size_t kCopyPiece = 256 * 1024;

// The kept entry whose data is the new entry's: same name, CRC-32, method and
// sizes, neither of them encrypted.
std::optional<std::size_t> Match(const Entry& entry, const Layout& kept,
                                 const std::unordered_map<std::string_view, std::size_t>& byName) {
  // The map yields one index per name, into kept.entries. That index is what comes back, so the
  // caller can reach the kept entry's local header.
  const auto found = byName.find(entry.name);
  if (found == byName.end() || entry.Encrypted()) return std::nullopt;
  const Entry& old = kept.entries[found->second];
  if (old.crc != entry.crc || old.method != entry.method ||
      old.compressedSize != entry.compressedSize || old.size != entry.size || old.Encrypted()) {
    return std::nullopt;
  }
  return found->second;
}

// Where the kept entry's data starts, by its local header.
Result<std::uint64_t> KeptData(const Entry& entry, const SpanReader& readKept) {
  // The fixed part and the name are read in one go. The length of the extra field is taken from
  // here because a local header may carry a different one than the directory record.
  auto header = readKept({entry.localOffset, kLocalHeaderSize + entry.name.size()});
  if (!header) return Fail(header.error());
  const std::string_view bytes = *header;
  // The stored name length is compared as well as the bytes: a longer name that merely begins with
  // the entry's would pass the byte comparison and shift the data's start.
  if (U32(bytes, 0) != kLocalSignature || U16(bytes, 26) != entry.name.size() ||
      bytes.substr(kLocalHeaderSize) != entry.name) {
    return Doubt(fmt::format("the kept entry \"{}\" has no local header of its own", entry.name));
  }
  const std::uint64_t length = kLocalHeaderSize + entry.name.size() + U16(bytes, 28);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (length > entry.span || entry.span - length < entry.compressedSize) {
    return Doubt(fmt::format("the kept entry \"{}\" does not hold its data", entry.name));
  }
  return entry.localOffset + length;
}

// Joins ranges closer than `gap`, leaving out what the tail already holds.
std::vector<ByteSpan> Join(const std::vector<ByteSpan>& wanted, std::uint64_t known,
                           std::uint64_t gap) {
  // Needs the ranges in ascending order, since each is compared with the last joined one alone.
  // With a gap of 16384, {0, 100} and {5000, 200} become {0, 5200}; the bytes between are fetched
  // even if a planned copy covers them, and Assemble then skips that part of the copy.
  std::vector<ByteSpan> joined;
  for (ByteSpan span : wanted) {
    if (span.offset >= known || span.length == 0) continue;
    // A range that runs into the tail is cut where the tail starts: with known at 9000, {8900,
    // 300} keeps a length of 100.
    span.length = std::min(span.end(), known) - span.offset;
    if (!joined.empty() && span.offset <= joined.back().end() + gap) {
      ByteSpan& last = joined.back();
      last.length = std::max(last.end(), span.end()) - last.offset;
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

}  // namespace

Result<Plan> PlanDelta(const Layout& fresh, const Layout& kept, const SpanReader& readKept,
                       std::uint64_t joinGap) {
  // The keys are views of the names in kept.entries, and of two equal names the first stays.
  std::unordered_map<std::string_view, std::size_t> byName;
  for (std::size_t i = 0; i < kept.entries.size(); ++i) byName.emplace(kept.entries[i].name, i);
  Plan plan{fresh.fileSize, fresh.entries.size(), 0, {}, {}};
  std::vector<ByteSpan> wanted;
  const std::uint64_t first =
      fresh.entries.empty() ? fresh.directoryOffset : fresh.entries.front().localOffset;
  // Whatever stands before the first local header is fetched too, as no entry's span covers it.
  wanted.push_back({0, first});
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const Entry& entry = fresh.entries[i];
    const auto match = Match(entry, kept, byName);
    if (!match) {
      wanted.push_back({entry.localOffset, entry.span});
      continue;
    }
    auto keptData = KeptData(kept.entries[*match], readKept);
    if (!keptData) return Fail(keptData.error());
    // The header (and the descriptor) are fetched; of the data only the last
    // bytes where a descriptor may begin, as its length is known only later.
    const std::uint64_t around = entry.span - entry.compressedSize;
    // Say an entry at 1000 has a 40-byte header, 500 bytes of data and a 16-byte descriptor, so
    // its span is 556 and around is 56. Bytes 1000 to 1056 are fetched, which holds the header and
    // the first 16 data bytes. The copy starts at 1056 and stops `last` bytes before 1556, and the
    // rest is fetched. Without a descriptor around is exactly the header and the copy is the whole
    // data.
    const std::uint64_t last =
        entry.HasDescriptor() ? std::min(kLongestDescriptor, entry.compressedSize) : 0;
    wanted.push_back({entry.localOffset, around});
    const ByteSpan copy{entry.localOffset + around, entry.compressedSize - last};
    if (copy.length > 0) plan.copies.push_back({copy, i, *keptData});
    if (last > 0) wanted.push_back({entry.localOffset + entry.span - last, last});
    // Counted even when the data is so short that no copy was planned and the entry is fetched
    // whole.
    ++plan.reused;
  }
  plan.fetches = Join(wanted, fresh.tail.offset, joinGap);
  return plan;
}

namespace {

// Writes the new file in order and watches the local headers of the entries
// whose data is copied go by.
class Assembly {
 public:
  // The plan, the layout and both callbacks are held by reference and must outlive this object.
  Assembly(const Plan& plan, const Layout& fresh, const KeptReader& readKept, const Writer& write)
      : plan_(plan),
        fresh_(fresh),
        readKept_(readKept),
        write_(write),
        headers_(plan.copies.size()) {}

  Result<> Put(std::span<const char> bytes);
  Result<> PutKnown(std::uint64_t end);
  Result<> CopyKept(const Plan::Copy& copy, std::uint64_t end);
  std::uint64_t position() const { return position_; }

 private:
  Result<std::uint64_t> DataStart(std::size_t copy);

  const Plan& plan_;
  const Layout& fresh_;
  const KeptReader& readKept_;
  const Writer& write_;
  std::uint64_t position_ = 0;
  std::size_t watched_ = 0;           // the first copy whose header may still come
  std::vector<std::string> headers_;  // fixed part and name, per copy
};

// Every byte of the new file passes through here, so position_ and the collected headers stay in
// step with the output. A header may come in pieces: for a window of 1000 to 1040, a piece
// covering 900 to 1020 gives 20 bytes from its index 100, and the next piece gives the other 20
// from its index 0.
Result<> Assembly::Put(std::span<const char> bytes) {
  const std::uint64_t end = position_ + bytes.size();
  for (std::size_t i = watched_; i < plan_.copies.size(); ++i) {
    const Entry& entry = fresh_.entries[plan_.copies[i].entry];
    const ByteSpan window{entry.localOffset, kLocalHeaderSize + entry.name.size()};
    // Copies follow the order of the local headers, so no later window can begin before this one.
    if (window.offset >= end) break;
    if (window.end() <= position_) {
      watched_ = i + 1;
      continue;
    }
    const std::uint64_t from = std::max(window.offset, position_);
    const std::uint64_t to = std::min(window.end(), end);
    headers_[i].append(bytes.data() + (from - position_), static_cast<std::size_t>(to - from));
  }
  if (auto written = write_(bytes); !written) return written;
  position_ = end;
  return {};
}

Result<> Assembly::PutKnown(std::uint64_t end) {
  const Tail& tail = fresh_.tail;
  const std::string_view bytes = std::string_view(tail.bytes)
                                     .substr(static_cast<std::size_t>(position_ - tail.offset),
                                             static_cast<std::size_t>(end - position_));
  return Put(bytes);
}

// Where the copied entry's data begins in the new file, by its local header,
// which must agree with its directory record.
Result<std::uint64_t> Assembly::DataStart(std::size_t copy) {
  const Entry& entry = fresh_.entries[plan_.copies[copy].entry];
  const std::string_view header = headers_[copy];
  // The size is tested first: a header that has not gone by completely is refused before its
  // fields are read.
  if (header.size() != kLocalHeaderSize + entry.name.size() || U32(header, 0) != kLocalSignature ||
      header.substr(kLocalHeaderSize) != entry.name || U16(header, 26) != entry.name.size() ||
      U16(header, 8) != entry.method || (U16(header, 6) & 0x0008) != (entry.flags & 0x0008)) {
    return Doubt(
        fmt::format("the local header of \"{}\" disagrees with the directory", entry.name));
  }
  const std::uint64_t length = kLocalHeaderSize + entry.name.size() + U16(header, 28);
  const std::uint64_t around = entry.span - entry.compressedSize;
  // What is left of the span after header and data. UINT64_MAX marks a header too long for the
  // span, and fails both cases below.
  const std::uint64_t descriptor = around >= length ? around - length : UINT64_MAX;
  // With a descriptor the CRC-32 in the local header is not compared, since the format keeps the
  // real one after the data.
  const bool fits = entry.HasDescriptor() ? descriptor >= 12 && descriptor <= kLongestDescriptor
                                          : descriptor == 0 && U32(header, 14) == entry.crc;
  if (!fits) {
    return Doubt(fmt::format("\"{}\" is not laid out as its directory record says", entry.name));
  }
  return entry.localOffset + length;
}

Result<> Assembly::CopyKept(const Plan::Copy& copy, std::uint64_t end) {
  // The index comes from the element's address, so `copy` must refer to an element of plan_.copies
  // itself, not to a duplicate of it.
  const auto index = static_cast<std::size_t>(&copy - plan_.copies.data());
  auto start = DataStart(index);
  if (!start) return Fail(start.error());
  const Entry& entry = fresh_.entries[copy.entry];
  if (position_ < *start || end > *start + entry.compressedSize) {
    return Doubt(fmt::format("\"{}\" is not laid out as its directory record says", entry.name));
  }
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, end - position_)));
  while (position_ < end) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position_));
    const std::span<char> piece(buffer.data(), count);
    // The distance into the data is the same in both files: with data starting at 1040 and the
    // position at 1056, reading begins 16 bytes past keptData.
    if (auto read = readKept_(copy.keptData + (position_ - *start), piece); !read) return read;
    if (auto put = Put(piece); !put) return put;
  }
  return {};
}

}  // namespace

// At each position one source supplies the next bytes: a fetch that starts right there, else the
// tail once it is reached, else a planned copy. Fetches come first so that an entry's header has
// gone by before its data is copied.
Result<std::uint64_t> Assemble(const Plan& plan, const Layout& fresh, const Fetcher& fetch,
                               const KeptReader& readKept, const Writer& write) {
  Assembly out(plan, fresh, readKept, write);
  std::uint64_t fetched = 0;
  std::size_t next = 0;  // fetch
  std::size_t copy = 0;
  const FetchSink sink = [&out](std::span<const char> bytes) { return out.Put(bytes); };
  while (out.position() < plan.fileSize) {
    const std::uint64_t at = out.position();
    if (next < plan.fetches.size() && plan.fetches[next].offset == at) {
      if (auto got = fetch(plan.fetches[next], sink); !got) return Fail(got.error());
      fetched += plan.fetches[next].length;
      // The sink moves the position, so this catches a range that delivered too few bytes or too
      // many.
      if (out.position() != plan.fetches[next++].end()) return Doubt("a range came back short");
      continue;
    }
    if (at >= fresh.tail.offset) {
      if (auto put = out.PutKnown(plan.fileSize); !put) return Fail(put.error());
      continue;
    }
    while (copy < plan.copies.size() && plan.copies[copy].span.end() <= at) ++copy;
    // A joined fetch may have run over a copy's beginning, so a copy may be entered midway, but
    // one that starts further on leaves a hole.
    if (copy == plan.copies.size() || plan.copies[copy].span.offset > at) {
      return Doubt(fmt::format("nothing to fill byte {} of the new file with", at));
    }
    // Stops where the next fetch begins, because a fetch is taken up at its exact offset and would
    // be missed if the copy ran past it.
    std::uint64_t end = std::min(plan.copies[copy].span.end(), fresh.tail.offset);
    if (next < plan.fetches.size()) end = std::min(end, plan.fetches[next].offset);
    if (auto copied = out.CopyKept(plan.copies[copy], end); !copied) return Fail(copied.error());
  }
  return fetched;
}

}  // namespace fendrel::utils::zipdelta
