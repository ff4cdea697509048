#include "plugin/utils/package_inspect.hpp"

// Only to ask which compression methods the unpacking's libzip can undo.
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "base/winpath/winpath.hpp"
#include "plugin/utils/zip_local_header.hpp"

namespace fendrel::utils {
namespace {

std::unexpected<Error> RefuseEntry(std::string_view name, std::string_view why) {
  return Fail(MakeError("Refused archive entry \"{}\": {}", name, why));
}

// A 64-bit hash of text fed in pieces, with a seed of this run's, so that no
// package can be made to collide on purpose (a collision costs a rescan of
// the entries). The hash of every prefix of a path comes on the way.
class Hasher {
 public:
  explicit Hasher(std::uint64_t seed) : state_(seed) {}
  Hasher& Add(std::string_view text) {
    for (const char c : text) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    length_ += text.size();
    return *this;
  }
  std::uint64_t Value() const {
    std::uint64_t h = state_ ^ (length_ * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
  }

 private:
  std::uint64_t state_;
  std::uint64_t length_ = 0;
};

std::uint64_t RunSeed() {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {  // no source of randomness: a fixed seed still works
    return 0x5EEDF00DULL;
  }
}

// The seed of the process: the check and the unpacking fold entries alike.
std::uint64_t ProcessSeed() {
  static const std::uint64_t seed = RunSeed();
  return seed;
}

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

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits):
// an entry that claims more than that of its compressed size lies.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

// Why the entry cannot be unpacked here or its sizes cannot be trusted, or nothing.
std::optional<std::string> SizeRefusal(const PackageEntry& entry) {
  if (entry.encrypted) return "it is encrypted";
  if (zip_compression_method_supported(entry.method, 0) == 0) {
    return fmt::format("it is compressed with method {}, which cannot be unpacked here",
                       entry.method);
  }
  const bool stored = entry.method == ZIP_CM_STORE;
  const std::uint64_t most =
      stored ? entry.compressedSize
             : (entry.compressedSize > (UINT64_MAX - kDeflateMaxRatio) / kDeflateMaxRatio
                    ? UINT64_MAX
                    : (entry.compressedSize + 1) * kDeflateMaxRatio);
  if (entry.size > most || (stored && entry.size != entry.compressedSize)) {
    return fmt::format("it claims {} bytes unpacked from {} bytes", entry.size,
                       entry.compressedSize);
  }
  return std::nullopt;
}

// An entry's place: its target under the destination, the elements inside
// it, and the hashes of the folded paths of their first 0, 1, ... n.
struct Place {
  std::string name;
  bool folder = false;
  std::optional<std::string> target;
  std::vector<std::string> elements;  // of the cleaned path inside the destination
  std::vector<std::string> folded;    // the same, as Windows compares them
  std::vector<Hasher> paths;          // paths[k]: the folded path of elements 0..k-1
};

// The folded path of the first `n` of `folded`, as Windows compares them.
std::string FoldedPath(const std::vector<std::string>& folded, std::size_t n) {
  std::string path;
  for (std::size_t i = 0; i < std::min(n, folded.size()); ++i) {
    if (i > 0) path += '\\';
    path += folded[i];
  }
  return path;
}

constexpr std::uint64_t kPresizedFiles = 1 << 20;

// An entry refused for what another entry holds: its name and why.
using Clash = std::optional<std::pair<std::string, std::string>>;

// Every check an entry passes before anything of the archive is written, in
// the order of the central directory; the first refusal names its entry. Two
// passes over the directory: the first collects what the checks of any entry
// need of all the others (the paths of the files, the keys of names in
// short-name shape), the second checks entry by entry. Memory stays bounded
// per entry: one 64-bit hash per file of its folded path, and one per key of
// a name in short-name shape; a hash met again is checked exactly by reading
// the directory once more.
class Inspection {
 public:
  Inspection(ZipFile& file, const CentralDirectory& directory, std::string destination,
             std::string_view root, std::uint64_t maxEntries)
      : file_(file),
        directory_(directory),
        destination_(std::move(destination)),
        root_(root),
        maxEntries_(maxEntries),
        // Sized for the entries declared, up to a million (16 MiB): a
        // directory that only claims more grows it as its records come.
        files_(std::min({directory.entries, maxEntries, kPresizedFiles})) {}

  Result<PackageSummary> Run() {
    auto collected = Collect();
    if (!collected) return Fail(collected.error());
    PackageSummary summary{.entries = 0, .directoryBytes = directory_.size};
    CentralDirectoryCursor cursor(file_, directory_, maxEntries_);
    PackageEntry entry;
    for (;;) {
      auto next = cursor.Next(entry);
      if (!next) return Fail(next.error());
      if (!*next) break;
      const std::uint64_t index = cursor.count() - 1;
      const Place place = PlaceOf(entry.name);
      if (auto why = Refusal(place)) return RefuseEntry(place.name, *why);
      if (auto why = SizeRefusal(entry)) return RefuseEntry(place.name, *why);
      auto local = LocalHeaderRefusal(file_, entry, directory_.offset);
      if (!local) return Fail(local.error());
      if (*local) return RefuseEntry(place.name, **local);
      if (entry.size > UINT64_MAX - summary.unpackedBytes) {
        return RefuseEntry(place.name, "the package's unpacked size is past counting");
      }
      summary.unpackedBytes += entry.size;
      if (duplicate_ == index) {
        return RefuseEntry(place.name, "an earlier entry names the same file");
      }
      auto clash = FolderClash(place);
      if (clash && !*clash) clash = ShortNameClash(place);
      if (!clash) return Fail(clash.error());
      if (*clash) return RefuseEntry((*clash)->first, (*clash)->second);
      summary.digest = FoldPackageEntry(summary.digest, entry);
    }
    summary.entries = cursor.count();
    return summary;
  }

 private:
  // The first pass: the hash of every file's folded path, the first file
  // whose path an earlier one has, and the keys of the names in short-name
  // shape (only names holding a '~' can be one).
  Result<> Collect() {
    CentralDirectoryCursor cursor(file_, directory_, maxEntries_);
    PackageEntry entry;
    for (;;) {
      auto next = cursor.Next(entry);
      if (!next) return Fail(next.error());
      if (!*next) return {};
      const bool shortShaped = entry.name.find('~') != std::string::npos;
      if (entry.name.ends_with('/') && !shortShaped) continue;  // a folder: nothing to collect
      const Place place = PlaceOf(entry.name);
      if (!place.target) continue;
      const std::uint64_t index = cursor.count() - 1;
      if (!place.folder && !place.elements.empty() && !files_.Insert(place.paths.back().Value()) &&
          !duplicate_) {
        auto earlier = FileAt(FoldedPath(place.folded, place.folded.size()), index);
        if (!earlier) return Fail(earlier.error());
        if (*earlier) duplicate_ = index;
      }
      if (!shortShaped) continue;
      for (std::size_t e = 0; e < place.elements.size(); ++e) {
        for (const std::string& key : winpath::ShortNameKeys(place.elements[e])) {
          (void)shortNames_.Insert(ShortNameHash(place, e, key));
        }
      }
    }
  }

  Place PlaceOf(const std::string& name) const {
    Place place;
    place.name = name;
    place.folder = place.name.ends_with('/') || place.name.ends_with('\\');
    place.target = PackageEntryTarget(destination_, place.name, place.folder);
    if (!place.target) return place;
    place.elements = winpath::Elements(
        place.target->substr(std::min(place.target->size(), destination_.size())));
    place.folded.reserve(place.elements.size());
    place.paths.reserve(place.elements.size() + 1);
    Hasher path(seed_);
    place.paths.push_back(path);
    for (std::size_t i = 0; i < place.elements.size(); ++i) {
      place.folded.push_back(winpath::FoldCase(place.elements[i]));
      if (i > 0) path.Add("\\");
      place.paths.push_back(path.Add(place.folded.back()));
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

  // The name of the first file entry before `before` whose folded path is
  // `folded`, or nothing: the exact check behind a hash met again.
  Result<std::optional<std::string>> FileAt(const std::string& folded,
                                            std::uint64_t before = UINT64_MAX) {
    CentralDirectoryCursor cursor(file_, directory_, maxEntries_);
    PackageEntry entry;
    while (cursor.count() < before) {
      auto next = cursor.Next(entry);
      if (!next) return Fail(next.error());
      if (!*next) break;
      if (entry.name.ends_with('/') || entry.name.ends_with('\\')) continue;
      const Place other = PlaceOf(entry.name);
      if (other.target && FoldedPath(other.folded, other.folded.size()) == folded) {
        return std::optional<std::string>(entry.name);
      }
    }
    return std::optional<std::string>();
  }

  // A folder of the entry's path (its own path, for a folder) that a file
  // entry anywhere in the package has as its path: Windows holds one or the
  // other.
  Result<Clash> FolderClash(const Place& place) {
    if (place.elements.empty()) return Clash();
    const std::size_t folders = place.folder ? place.elements.size() : place.elements.size() - 1;
    for (std::size_t k = 1; k <= folders; ++k) {
      if (!files_.Contains(place.paths[k].Value())) continue;
      auto file = FileAt(FoldedPath(place.folded, k));
      if (!file) return Fail(file.error());
      if (!*file) continue;
      return Clash(
          {place.name, fmt::format("it needs a folder where entry \"{}\" puts a file", **file)});
    }
    return Clash();
  }

  // The hash of a short-name key of element `e` with its folder.
  std::uint64_t ShortNameHash(const Place& place, std::size_t e, const std::string& key) const {
    Hasher hash = place.paths[e];
    return hash.Add(std::string_view("\0", 1)).Add(key).Value();
  }

  // A name in short-name shape anywhere in the archive that Windows may give
  // to a long name of `place` in the same folder: the entry holding it
  // is refused, whichever comes first: the order the files are made in
  // decides which name Windows gives which, and the rule is kept on the safe side.
  Result<Clash> ShortNameClash(const Place& place) {
    if (shortNames_.Empty()) return Clash();
    for (std::size_t e = 0; e < place.elements.size(); ++e) {
      for (const std::string& key : winpath::LongNameKeys(place.elements[e])) {
        if (!shortNames_.Contains(ShortNameHash(place, e, key))) continue;
        auto holder = ShortNameHolder(FoldedPath(place.folded, e), place.elements[e]);
        if (!holder) return Fail(holder.error());
        if (!*holder) continue;
        return Clash(
            {(*holder)->first, fmt::format("Windows may take \"{}\" for the short name of \"{}\" "
                                           "(entry \"{}\")",
                                           (*holder)->second, place.elements[e], place.name)});
      }
    }
    return Clash();
  }

  // The first entry with an element in `folder` that may be the short name
  // of `longName`: its name and that element.
  Result<Clash> ShortNameHolder(const std::string& folder, const std::string& longName) {
    CentralDirectoryCursor cursor(file_, directory_, maxEntries_);
    PackageEntry entry;
    for (;;) {
      auto next = cursor.Next(entry);
      if (!next) return Fail(next.error());
      if (!*next) return Clash();
      if (entry.name.find('~') == std::string::npos) continue;
      const Place other = PlaceOf(entry.name);
      for (std::size_t e = 0; e < other.elements.size(); ++e) {
        if (winpath::MayBeShortNameOf(other.elements[e], longName) &&
            FoldedPath(other.folded, e) == folder) {
          return Clash({other.name, other.elements[e]});
        }
      }
    }
  }

  ZipFile& file_;
  CentralDirectory directory_;
  std::string destination_;
  std::string_view root_;
  std::uint64_t maxEntries_;
  std::uint64_t seed_ = RunSeed();
  HashSet files_;
  HashSet shortNames_;
  std::optional<std::uint64_t> duplicate_;  // the first file entry an earlier one names
};

}  // namespace

Result<PackageSummary> InspectPackage(std::string_view, const std::string& archive,
                                      const std::string& destination, std::string_view root,
                                      std::uint64_t maxEntries) {
  // An allocation that fails on the way is reported as such, not as whatever
  // the check did next.
  try {
    ZipFile file;
    auto directory = OpenCentralDirectory(file, archive, maxEntries);
    if (!directory) return Fail(directory.error());
    return Inspection(file, *directory, winpath::Clean(destination), root, maxEntries).Run();
  } catch (const std::bad_alloc&) {
    return Fail(MakeError("{}", kListingOutOfMemory));
  }
}

std::uint64_t FoldPackageEntry(std::uint64_t digest, const PackageEntry& entry) {
  Hasher hash(ProcessSeed() ^ digest);
  hash.Add(entry.name).Add(std::string_view("\0", 1));
  for (const std::uint64_t value : {entry.size, entry.compressedSize, std::uint64_t{entry.crc},
                                    std::uint64_t{entry.method}, std::uint64_t{entry.encrypted},
                                    std::uint64_t{entry.system}, std::uint64_t{entry.attributes}}) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    hash.Add(std::string_view(bytes.data(), bytes.size()));
  }
  return hash.Value();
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
