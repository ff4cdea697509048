#include "plugin/utils/package_inspect.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/paths.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListingOutOfMemory = "out of memory while listing the package";

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits):
// an entry that claims more than that of its compressed size lies.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

// A set of 64-bit hashes in one flat table, at most half full: 8 bytes a slot,
// nothing per entry beyond it. 0 marks a free slot, so the hash 0 is kept as 1.
class HashSet {
 public:
  explicit HashSet(std::uint64_t expected = 0) { Grow(expected); }

  // Adds `hash`; false when it was there already.
  bool Insert(std::uint64_t hash) {
    if (2 * (size_ + 1) > slots_.size()) Grow(size_ + 1);
    const std::uint64_t key = hash == 0 ? 1 : hash;
    std::uint64_t& slot = slots_[Slot(key)];
    if (slot == key) return false;
    slot = key;
    ++size_;
    return true;
  }
  bool Contains(std::uint64_t hash) const {
    const std::uint64_t key = hash == 0 ? 1 : hash;
    return slots_[Slot(key)] == key;
  }
  bool Empty() const { return size_ == 0; }

 private:
  // The slot holding `key`, or the free one where it would go.
  std::size_t Slot(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = static_cast<std::size_t>(key) & mask;
    while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask;
    return i;
  }
  void Grow(std::uint64_t expected) {
    // More slots than the address space holds: the entries could not be listed either.
    if (expected > SIZE_MAX / 4) throw std::bad_alloc();
    std::size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    if (slots <= slots_.size()) return;
    std::vector<std::uint64_t> old(slots, 0);
    old.swap(slots_);
    size_ = 0;
    for (const std::uint64_t hash : old) {
      if (hash != 0) (void)Insert(hash);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::uint64_t size_ = 0;
};

// A hash of `text` with a seed of this run's, so that no package can be made
// to collide on purpose (a collision costs a rescan of the entries).
std::uint64_t Hash(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = seed ^ (text.size() * 0x9E3779B97F4A7C15ULL);
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

std::uint64_t RunSeed() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {  // no source of randomness: a fixed seed still works
    return 0x5EEDF00DULL;
  }
}

// Why Windows refuses an element of an entry's name, or nothing.
std::optional<std::string> ElementRefusal(const std::string& element) {
  switch (winpath::CheckFileName(element)) {
    case winpath::NameFault::kNone:
      return std::nullopt;
    case winpath::NameFault::kNotUtf8:
      return "its name is not UTF-8";
    case winpath::NameFault::kControlCharacter:
      return fmt::format("\"{}\" holds a control character", element);
    case winpath::NameFault::kStream:
      return fmt::format("Windows reads \"{}\" as a stream of a file (':')", element);
    case winpath::NameFault::kReservedCharacter:
      return fmt::format("\"{}\" holds a character Windows refuses in a name (<>\"|?*)", element);
    case winpath::NameFault::kSpecial:
      break;
  }
  return fmt::format("Windows reads \"{}\" as a device or another name", element);
}

// Why the sizes an entry declares cannot be trusted or unpacked, or nothing.
std::optional<std::string> SizeRefusal(const zip_stat_t& stat) {
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0 ||
      (stat.valid & ZIP_STAT_COMP_METHOD) == 0) {
    return "its unpacked size is not known";
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return "it is encrypted";
  }
  if (zip_compression_method_supported(stat.comp_method, 0) == 0) {
    return fmt::format("it is compressed with method {}, which cannot be unpacked here",
                       stat.comp_method);
  }
  const bool stored = stat.comp_method == ZIP_CM_STORE;
  const std::uint64_t most =
      stored ? stat.comp_size
             : (stat.comp_size > (UINT64_MAX - kDeflateMaxRatio) / kDeflateMaxRatio
                    ? UINT64_MAX
                    : (stat.comp_size + 1) * kDeflateMaxRatio);
  if (stat.size > most || (stored && stat.size != stat.comp_size)) {
    return fmt::format("it claims {} bytes unpacked from {} bytes", stat.size, stat.comp_size);
  }
  return std::nullopt;
}

// An entry's place: its target under the destination, the elements inside it.
struct Place {
  std::string name;
  bool folder = false;
  std::optional<std::string> target;
  std::vector<std::string> elements;  // of the cleaned path inside the destination
};

// Every check an entry passes before anything of the archive is written, in
// the order of the central directory; the first refusal names its entry.
// Memory stays bounded per entry: one 64-bit hash per file of its folded path,
// and one per key of a name in short-name shape; a hash met twice is checked
// again exactly by rereading the entries' names, which libzip holds anyway.
class Inspection {
 public:
  Inspection(zip_t* archive, std::string destination, std::string_view root)
      : archive_(archive), destination_(std::move(destination)), root_(root) {}

  Result<PackageSummary> Run() {
    const zip_int64_t listed = zip_get_num_entries(archive_, 0);
    const auto count = static_cast<std::uint64_t>(std::max<zip_int64_t>(listed, 0));
    CollectShortNames(count);
    HashSet files(count);
    PackageSummary summary{.entries = count, .unpackedBytes = 0};
    for (std::uint64_t i = 0; i < count; ++i) {
      const Place place = PlaceOf(i);
      if (auto why = Refusal(place)) return Refuse(place.name, *why);
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive_, i, 0, &stat) != 0) {
        return Refuse(place.name, fmt::format("it cannot be read: {}", zip_strerror(archive_)));
      }
      if (auto why = SizeRefusal(stat)) return Refuse(place.name, *why);
      if (stat.size > UINT64_MAX - summary.unpackedBytes) {
        return Refuse(place.name, "the package's unpacked size is past counting");
      }
      summary.unpackedBytes += stat.size;
      if (!place.folder) {
        const std::string folded = Folded(place.elements);
        if (!files.Insert(Hash(folded, seed_)) && EarlierFile(i, folded)) {
          return Refuse(place.name, "an earlier entry names the same file");
        }
      }
      if (auto clash = ShortNameClash(place)) return Refuse(clash->first, clash->second);
    }
    return summary;
  }

 private:
  static std::unexpected<Error> Refuse(const std::string& name, const std::string& why) {
    return Fail(MakeError("Refused archive entry \"{}\": {}", name, why));
  }

  Place PlaceOf(std::uint64_t index) const {
    Place place;
    const char* raw = zip_get_name(archive_, index, 0);
    place.name = raw != nullptr ? raw : "";
    place.folder = place.name.ends_with('/') || place.name.ends_with('\\');
    place.target = PackageEntryTarget(destination_, place.name, place.folder);
    if (place.target) {
      place.elements = winpath::Elements(
          place.target->substr(std::min(place.target->size(), destination_.size())));
    }
    return place;
  }

  // The rules of one entry alone.
  std::optional<std::string> Refusal(const Place& place) const {
    if (!place.target) return fmt::format("it would land outside {}", destination_);
    if (!root_.empty() &&
        (place.elements.empty() || !text::EqualFold(place.elements.front(), root_))) {
      return fmt::format("it is not inside the folder {}", root_);
    }
    if (!text::IsValidUtf8(place.name)) return "its name is not UTF-8";
    for (const std::string& element : winpath::Elements(place.name)) {
      if (element == "." || element == "..") continue;
      if (auto why = ElementRefusal(element)) return why;
    }
    return std::nullopt;
  }

  // The folded path of the first `n` elements (all by default), as Windows
  // compares them.
  static std::string Folded(const std::vector<std::string>& elements,
                            std::size_t n = std::string::npos) {
    std::string path;
    for (std::size_t i = 0; i < std::min(n, elements.size()); ++i) {
      if (i > 0) path += '\\';
      path += winpath::FoldCase(elements[i]);
    }
    return path;
  }

  // Whether a file before entry `index` has the folded path `folded`: the
  // exact check behind a hash met twice.
  bool EarlierFile(std::uint64_t index, const std::string& folded) const {
    for (std::uint64_t j = 0; j < index; ++j) {
      const Place earlier = PlaceOf(j);
      if (!earlier.folder && earlier.target && Folded(earlier.elements) == folded) return true;
    }
    return false;
  }

  // The keys of the names in short-name shape, with their folders. Only names
  // holding a '~' can be one, so most entries cost a search for a character.
  void CollectShortNames(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(archive_, i, 0);
      if (raw == nullptr || std::strchr(raw, '~') == nullptr) continue;
      const Place place = PlaceOf(i);
      for (std::size_t e = 0; e < place.elements.size(); ++e) {
        const std::string folder = Folded(place.elements, e);
        for (const std::string& key : winpath::ShortNameKeys(place.elements[e])) {
          (void)shortNames_.Insert(Hash(folder + '\0' + key, seed_));
        }
      }
    }
  }

  // A name in short-name shape anywhere in the archive that Windows may give
  // to a long name of `place` in the same folder: the entry holding it
  // is refused, whichever comes first: the order the files are made in
  // decides which name Windows gives which, and the rule is kept on the safe side.
  std::optional<std::pair<std::string, std::string>> ShortNameClash(const Place& place) const {
    if (shortNames_.Empty()) return std::nullopt;
    for (std::size_t e = 0; e < place.elements.size(); ++e) {
      const std::string folder = Folded(place.elements, e);
      for (const std::string& key : winpath::LongNameKeys(place.elements[e])) {
        if (!shortNames_.Contains(Hash(folder + '\0' + key, seed_))) continue;
        if (auto clash = ShortNameHolder(folder, place.elements[e])) {
          return std::make_pair(clash->first,
                                fmt::format("Windows may take \"{}\" for the short name of \"{}\" "
                                            "(entry \"{}\")",
                                            clash->second, place.elements[e], place.name));
        }
      }
    }
    return std::nullopt;
  }

  // The first entry with an element in `folder` that may be the short name
  // of `longName`, and that element.
  std::optional<std::pair<std::string, std::string>> ShortNameHolder(
      const std::string& folder, const std::string& longName) const {
    const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive_, 0));
    for (std::uint64_t j = 0; j < count; ++j) {
      const char* raw = zip_get_name(archive_, j, 0);
      if (raw == nullptr || std::strchr(raw, '~') == nullptr) continue;
      const Place other = PlaceOf(j);
      for (std::size_t e = 0; e < other.elements.size(); ++e) {
        if (winpath::MayBeShortNameOf(other.elements[e], longName) &&
            Folded(other.elements, e) == folder) {
          return std::make_pair(other.name, other.elements[e]);
        }
      }
    }
    return std::nullopt;
  }

  zip_t* archive_;
  std::string destination_;
  std::string_view root_;
  std::uint64_t seed_ = RunSeed();
  HashSet shortNames_;
};

// What the end record of a zip file declares of its central directory.
struct CentralDirectory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::uint64_t LittleEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The central directory the last end record of the file at `host` declares
// (the zip64 one where the classic fields are full), or nothing.
std::optional<CentralDirectory> DeclaredDirectory(const fs::path& host) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kTail = kEndRecord + 0xFFFF;  // the record and the longest comment
  std::error_code ec;
  const std::uint64_t fileSize = fs::file_size(host, ec);
  if (ec || fileSize < kEndRecord) return std::nullopt;
  std::ifstream file(host, std::ios::binary);
  const auto read = [&](std::uint64_t at, std::vector<unsigned char>& bytes) {
    file.seekg(static_cast<std::streamoff>(at));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
  };
  const std::uint64_t start = fileSize - std::min<std::uint64_t>(fileSize, kTail);
  std::vector<unsigned char> tail(static_cast<std::size_t>(fileSize - start));
  if (!read(start, tail)) return std::nullopt;
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    const unsigned char* record = tail.data() + at;
    if (LittleEndian(record, 4) != 0x06054b50) continue;
    CentralDirectory found{.entries = LittleEndian(record + 10, 2),
                           .size = LittleEndian(record + 12, 4),
                           .offset = LittleEndian(record + 16, 4)};
    const std::uint64_t here = start + at;
    if ((found.entries == 0xFFFF || found.size == 0xFFFFFFFF || found.offset == 0xFFFFFFFF) &&
        here >= 20) {
      std::vector<unsigned char> locator(20);
      std::vector<unsigned char> zip64(56);
      if (read(here - 20, locator) && LittleEndian(locator.data(), 4) == 0x07064b50 &&
          read(LittleEndian(locator.data() + 8, 8), zip64) &&
          LittleEndian(zip64.data(), 4) == 0x06064b50) {
        found = {.entries = LittleEndian(zip64.data() + 32, 8),
                 .size = LittleEndian(zip64.data() + 40, 8),
                 .offset = LittleEndian(zip64.data() + 48, 8)};
      }
    }
    return found;
  }
  return std::nullopt;
}

// Whether the central directory the archive declares would not fit in memory.
// libzip reports an entry it could not allocate as "Not a zip archive" (the
// error its search for the end record starts with), so when it says that of a
// file whose end record declares a plausible directory, the allocator is asked
// for about what libzip held when it gave up: the directory read whole and a
// record of some hundred bytes per entry.
bool DirectoryWouldNotFit(const fs::path& host) {
  constexpr std::uint64_t kCentralHeader = 46;
  constexpr std::uint64_t kEntryRecord = 192;
  const auto declared = DeclaredDirectory(host);
  if (!declared || declared->entries == 0 || declared->entries > declared->size / kCentralHeader) {
    return false;
  }
  const std::uint64_t need = declared->size + declared->entries * kEntryRecord;
  if (need > SIZE_MAX) return true;
  const std::unique_ptr<char[]> probe(new (std::nothrow) char[static_cast<std::size_t>(need)]);
  return probe == nullptr;
}

// The archive opened for reading with libzip, let go as the holder goes.
class ListedArchive {
 public:
  explicit ListedArchive(std::string archive) : path_(std::move(archive)) {}
  ListedArchive(const ListedArchive&) = delete;
  ListedArchive& operator=(const ListedArchive&) = delete;
  ~ListedArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
  }

  Result<zip_t*> Open() {
    auto host = platform::HostPath(path_);
    if (!host) return Fail(MakeError(" Failed to open zip file, error:  {}", host.error()));
    int code = 0;
    archive_ = zip_open(platform::PathText(*host).c_str(), ZIP_RDONLY, &code);
    if (archive_ != nullptr) return archive_;
    if (code == ZIP_ER_MEMORY || (code == ZIP_ER_NOZIP && DirectoryWouldNotFit(*host))) {
      return Fail(MakeError(" Failed to open zip file, error:  {}", kListingOutOfMemory));
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(MakeError(" Failed to open zip file, error:  {}", why));
  }

 private:
  std::string path_;
  zip_t* archive_ = nullptr;
};

}  // namespace

Result<PackageSummary> InspectPackage(std::string_view, const std::string& archive,
                                      const std::string& destination, std::string_view root) {
  // An allocation that fails on the way is reported as such, not as whatever
  // libzip or the check did next.
  try {
    ListedArchive listed(archive);
    auto open = listed.Open();
    if (!open) return Fail(open.error());
    return Inspection(*open, winpath::Clean(destination), root).Run();
  } catch (const std::bad_alloc&) {
    return Fail(MakeError("{}", kListingOutOfMemory));
  }
}

std::optional<std::string> PackageEntryTarget(const std::string& destination, std::string name,
                                              bool folder) {
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  if (name.empty() || winpath::IsSeparator(name.front()) || !winpath::VolumeName(name).empty()) {
    return std::nullopt;
  }
  std::string target = winpath::Clean(winpath::Join({destination, name}));
  // A root such as "C:\\" ends in its separator already.
  const bool inside =
      target.size() > destination.size() &&
      text::EqualFold(std::string_view(target).substr(0, destination.size()), destination) &&
      (winpath::IsSeparator(destination.back()) ||
       winpath::IsSeparator(target[destination.size()]));
  if (inside || (folder && text::EqualFold(target, destination))) return target;
  return std::nullopt;
}

}  // namespace fendrel::utils
