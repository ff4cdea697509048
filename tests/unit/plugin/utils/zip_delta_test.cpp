// Building a zip file from a kept one and ranges of the new one, on zip
// files made byte by byte here: what is reused, what is fetched, and what
// is refused.

#include "plugin/utils/zip_delta.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/digest.hpp"

namespace fendrel::utils::zipdelta {
namespace {

struct TestEntry {
  std::string name;
  std::string data;  // stored as it is
  bool descriptor = false;
};

// A directory record as written, which a test may change before it is.
struct Record {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint16_t flags = 0;
};

struct ZipOptions {
  bool zip64 = false;
  std::string prefix;  // bytes before the first entry
  std::function<void(std::vector<Record>&)> tamper;
};

void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t Crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void PutLocal(std::string& zip, const TestEntry& entry, const Record& record) {
  const bool later = entry.descriptor;
  Put(zip, 0x04034b50, 4);
  Put(zip, 20, 2);
  Put(zip, record.flags, 2);
  Put(zip, 0, 2);  // stored
  Put(zip, 0, 4);  // time and date
  Put(zip, later ? 0 : record.crc, 4);
  Put(zip, later ? 0 : record.size, 4);
  Put(zip, later ? 0 : record.size, 4);
  Put(zip, entry.name.size(), 2);
  Put(zip, 4, 2);
  zip += entry.name;
  Put(zip, 0xCAFE, 2);  // an empty extra field of its own, as writers add
  Put(zip, 0, 2);
  zip += entry.data;
  if (later) {
    Put(zip, 0x08074b50, 4);
    Put(zip, record.crc, 4);
    Put(zip, record.size, 4);
    Put(zip, record.size, 4);
  }
}

void PutCentral(std::string& zip, const Record& record, bool zip64) {
  Put(zip, 0x02014b50, 4);
  Put(zip, 45, 2);
  Put(zip, 45, 2);
  Put(zip, record.flags, 2);
  Put(zip, 0, 2);
  Put(zip, 0, 4);
  Put(zip, record.crc, 4);
  Put(zip, zip64 ? 0xFFFFFFFF : record.size, 4);
  Put(zip, zip64 ? 0xFFFFFFFF : record.size, 4);
  Put(zip, record.name.size(), 2);
  Put(zip, zip64 ? 28 : 0, 2);
  Put(zip, 0, 2);
  Put(zip, 0, 2);
  Put(zip, 0, 2);
  Put(zip, 0, 4);
  Put(zip, zip64 ? 0xFFFFFFFF : record.offset, 4);
  zip += record.name;
  if (zip64) {
    Put(zip, 1, 2);
    Put(zip, 24, 2);
    Put(zip, record.size, 8);
    Put(zip, record.size, 8);
    Put(zip, record.offset, 8);
  }
}

void PutEnd(std::string& zip, std::uint64_t count, std::uint64_t offset, bool zip64) {
  const std::uint64_t size = zip.size() - offset;
  if (zip64) {
    const std::uint64_t record = zip.size();
    Put(zip, 0x06064b50, 4);
    Put(zip, 44, 8);
    Put(zip, 45, 2);
    Put(zip, 45, 2);
    Put(zip, 0, 8);
    Put(zip, count, 8);
    Put(zip, count, 8);
    Put(zip, size, 8);
    Put(zip, offset, 8);
    Put(zip, 0x07064b50, 4);
    Put(zip, 0, 4);
    Put(zip, record, 8);
    Put(zip, 1, 4);
  }
  Put(zip, 0x06054b50, 4);
  Put(zip, 0, 4);
  Put(zip, zip64 ? 0xFFFF : count, 2);
  Put(zip, zip64 ? 0xFFFF : count, 2);
  Put(zip, zip64 ? 0xFFFFFFFF : size, 4);
  Put(zip, zip64 ? 0xFFFFFFFF : offset, 4);
  Put(zip, 0, 2);
}

std::string MakeZip(const std::vector<TestEntry>& entries, const ZipOptions& options = {}) {
  std::string zip = options.prefix;
  std::vector<Record> records;
  for (const auto& entry : entries) {
    records.push_back({entry.name, Crc(entry.data), entry.data.size(), zip.size(),
                       static_cast<std::uint16_t>(entry.descriptor ? 0x0008 : 0)});
    PutLocal(zip, entry, records.back());
  }
  if (options.tamper) options.tamper(records);
  const std::uint64_t directory = zip.size();
  for (const auto& record : records) PutCentral(zip, record, options.zip64);
  PutEnd(zip, records.size(), directory, options.zip64);
  return zip;
}

// Bytes no two entries share.
std::string Noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Md5(std::string_view bytes) {
  auto digest = crypto::Digest::Start(crypto::DigestKind::kMD5);
  EXPECT_TRUE(digest && digest->Update(bytes));
  auto hex = digest->FinishHex();
  return hex ? *hex : "";
}

// One file served from memory, counting what is read of it.
struct Served {
  std::string bytes;
  std::uint64_t read = 0;
  int requests = 0;

  TailReader Tails() {
    return [this](std::uint64_t length) -> Result<Tail> {
      const std::uint64_t size = bytes.size();
      const std::uint64_t take = std::min(length, size);
      read += take;
      ++requests;
      return Tail{bytes.substr(static_cast<std::size_t>(size - take)), size - take, size};
    };
  }
  SpanReader Spans() {
    return [this](ByteSpan span) -> Result<std::string> {
      if (span.end() > bytes.size()) return Fail(MakeError("past the end"));
      read += span.length;
      ++requests;
      return bytes.substr(static_cast<std::size_t>(span.offset),
                          static_cast<std::size_t>(span.length));
    };
  }
};

struct Outcome {
  std::string built;
  Plan plan;
  std::uint64_t fetched = 0;  // of the new file, its tail included
  int requests = 0;
};

Result<Outcome> Build(const std::string& fresh, const std::string& kept,
                      std::uint64_t gap = kDefaultJoinGap, std::uint64_t tailGuess = kTailGuess) {
  Served server{fresh};
  Served old{kept};
  auto freshLayout = ReadLayout(server.Tails(), server.Spans(), tailGuess);
  if (!freshLayout) return Fail(freshLayout.error());
  auto keptLayout = ReadLayout(old.Tails(), old.Spans(), tailGuess);
  if (!keptLayout) return Fail(keptLayout.error());
  auto plan = PlanDelta(*freshLayout, *keptLayout, old.Spans(), gap);
  if (!plan) return Fail(plan.error());
  Outcome outcome;
  const Fetcher fetch = [&](ByteSpan span, const FetchSink& sink) -> Result<> {
    auto bytes = server.Spans()(span);
    if (!bytes) return Fail(bytes.error());
    return sink(*bytes);
  };
  const KeptReader readKept = [&](std::uint64_t offset, std::span<char> out) -> Result<> {
    if (offset + out.size() > kept.size()) return Fail(MakeError("past the kept end"));
    kept.copy(out.data(), out.size(), static_cast<std::size_t>(offset));
    return {};
  };
  const Writer write = [&](std::span<const char> bytes) -> Result<> {
    outcome.built.append(bytes.data(), bytes.size());
    return {};
  };
  auto fetched = Assemble(*plan, *freshLayout, fetch, readKept, write);
  if (!fetched) return Fail(fetched.error());
  outcome.plan = std::move(*plan);
  outcome.fetched = server.read;
  outcome.requests = server.requests;
  return outcome;
}

std::vector<TestEntry> Agent(unsigned version, bool descriptor = false) {
  return {
      {"VOVARU/", "", descriptor},
      {"VOVARU/version.txt", "YUPA " + std::to_string(version), descriptor},
      {"VOVARU/a.bin", Noise(50000, 1), descriptor},
      {"VOVARU/b.exe", Noise(70000, 2 + version), descriptor},
      {"VOVARU/c.dll", Noise(90000, 3), descriptor},
  };
}

// What is reused and what is fetched; the file built is the new one, byte
// for byte.
TEST(ZipDeltaTest, BuildsTheNewFileFromTheKeptOneAndWhatChanged) {
  auto reordered = Agent(2);
  std::swap(reordered[2], reordered[4]);
  struct Case {
    std::string name;
    std::string kept;
    std::string fresh;
    std::size_t reused;
    std::uint64_t most;  // bytes of the new file fetched at most
  };
  const auto changed = Agent(2);
  const std::vector<Case> cases = {
      {"one entry changed", MakeZip(Agent(1)), MakeZip(changed), 3, 72000},
      {"all reused", MakeZip(Agent(2)), MakeZip(Agent(2)), 5, 2000},
      {"entry order changed", MakeZip(Agent(2)), MakeZip(reordered), 5, 2000},
      {"zip64", MakeZip(Agent(1), {.zip64 = true}), MakeZip(Agent(2), {.zip64 = true}), 3, 72000},
      {"zip64 kept, classic new", MakeZip(Agent(1), {.zip64 = true}), MakeZip(Agent(2)), 3, 72000},
      {"data descriptors", MakeZip(Agent(1, true)), MakeZip(Agent(2, true)), 3, 72000},
      {"bytes before the first entry", MakeZip(Agent(1)), MakeZip(Agent(2), {.prefix = "#!stub\n"}),
       3, 72000},
      {"nothing in common", MakeZip({{"x", Noise(9000, 9)}}), MakeZip(Agent(2)), 0, 220000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail read first is small, so that the directory takes a second range.
    auto built = Build(c.fresh, c.kept, kDefaultJoinGap, 200);
    ASSERT_TRUE(built) << built.error().Text();
    EXPECT_EQ(built->built, c.fresh);
    EXPECT_EQ(built->plan.reused, c.reused);
    EXPECT_EQ(built->plan.entries, 5u);
    EXPECT_LE(built->fetched, c.most);
  }
}

// Neighbouring ranges closer than the gap come as one; each way the file
// built is the same.
TEST(ZipDeltaTest, NeighbouringRangesAreJoinedUnderTheGap) {
  const std::string kept = MakeZip(Agent(2));
  const std::string fresh = MakeZip(Agent(2));
  auto apart = Build(fresh, kept, 0, 200);
  auto joined = Build(fresh, kept, 1 << 20, 200);
  ASSERT_TRUE(apart) << apart.error().Text();
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(apart->built, fresh);
  EXPECT_EQ(joined->built, fresh);
  EXPECT_EQ(joined->plan.fetches.size(), 1u);
  EXPECT_GT(apart->plan.fetches.size(), 2u);
  EXPECT_GT(joined->fetched, apart->fetched);
  for (std::size_t i = 1; i < apart->plan.fetches.size(); ++i) {
    EXPECT_GT(apart->plan.fetches[i].offset, apart->plan.fetches[i - 1].end());
  }
}

// A kept entry whose record matches but whose bytes are not what it records:
// the file builds, and its digest is not the new file's, which the caller's
// check refuses.
TEST(ZipDeltaTest, AKeptEntryWithOtherBytesBuildsAFileWithAnotherDigest) {
  std::string kept = MakeZip(Agent(1));
  const std::string fresh = MakeZip(Agent(2));
  kept[kept.find(Noise(50000, 1)) + 500] ^= 0x5A;
  auto built = Build(fresh, kept);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(built->built.size(), fresh.size());
  EXPECT_NE(Md5(built->built), Md5(fresh));
}

std::string Replace(std::string bytes, std::string_view from, std::string_view to) {
  bytes.replace(bytes.find(from), from.size(), to);
  return bytes;
}

// Whatever is not one plain zip file is refused with the reason.
TEST(ZipDeltaTest, AFileThatDoesNotReadPlainlyIsRefused) {
  const std::string kept = MakeZip(Agent(1));
  const std::string fresh = MakeZip(Agent(2));
  const std::string directorySignature("PK\x01\x02", 4);
  const std::string localSignature("PK\x03\x04", 4);
  struct Case {
    std::string name;
    std::string kept;
    std::string fresh;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no end record", kept, fresh.substr(0, fresh.size() - 3), "no end of central directory"},
      {"directory that does not parse", kept, Replace(fresh, directorySignature, "PK\x01\x09"),
       "record 0 of the directory is cut or lacks its signature"},
      {"overlapping entries", kept,
       MakeZip(Agent(2), {.tamper = [](auto& r) { r[3].offset = r[2].offset + 40; }}),
       "\"VOVARU/a.bin\" overlaps the entry after it"},
      {"entries out of order", kept,
       MakeZip(Agent(2), {.tamper = [](auto& r) { std::swap(r[1], r[2]); }}),
       "\"VOVARU/a.bin\" does not lie before the entry listed after it"},
      {"two entries of one name", kept,
       MakeZip(Agent(2), {.tamper = [](auto& r) { r[3].name = r[2].name; }}),
       "two entries named \"VOVARU/a.bin\""},
      {"kept local header missing", Replace(kept, localSignature + "\x14", "PK\x05\x06\x14"), fresh,
       "has no local header of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.fresh, c.kept);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().Text().find(c.error), std::string::npos) << built.error().Text();
  }
}

// The local header of a reused entry is fetched and must be the one its
// record describes: a different name, or a header longer than the space
// before its data, stops the build.
TEST(ZipDeltaTest, AReusedEntrysLocalHeaderMustAgreeWithItsRecord) {
  const std::string kept = MakeZip(Agent(1));
  std::string renamed = MakeZip(Agent(2));
  // The local name of a.bin only; its directory record keeps the name.
  renamed.replace(renamed.find("VOVARU/a.bin"), 12, "VOVARU/A.BIN");
  auto built = Build(renamed, kept);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().Text().find("the local header of \"VOVARU/a.bin\" disagrees"),
            std::string::npos)
      << built.error().Text();
}

}  // namespace
}  // namespace fendrel::utils::zipdelta
