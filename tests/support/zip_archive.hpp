#pragma once

// Zip archives made for tests with libzip: files with Unix modes, folders and
// link entries, in the order given; and, once written, an entry's records
// made to lie about what it holds.

#include <zip.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

namespace fendrel::test {

// A zip archive written entry by entry, in the order given.
class ArchiveMaker {
 public:
  explicit ArchiveMaker(const std::filesystem::path& path) : ArchiveMaker(path, true) {}
  // The archive at `path` with more entries after its own.
  static ArchiveMaker Extend(const std::filesystem::path& path) { return {path, false}; }
  ArchiveMaker(const ArchiveMaker&) = delete;
  ArchiveMaker& operator=(const ArchiveMaker&) = delete;
  ~ArchiveMaker() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  ArchiveMaker& File(const std::string& name, const std::string& content, unsigned mode = 0100644) {
    contents_.push_back(content);
    zip_source_t* source =
        zip_source_buffer(archive_, contents_.back().data(), contents_.back().size(), 0);
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("cannot add " + name);
    zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(mode) << 16);
    return *this;
  }
  ArchiveMaker& Folder(const std::string& name) {
    if (zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("cannot add " + name);
    }
    return *this;
  }
  ArchiveMaker& Link(const std::string& name, const std::string& target) {
    return File(name, target, 0120777);
  }
  void Close() {
    if (zip_close(archive_) != 0) throw std::runtime_error("cannot write the archive");
    archive_ = nullptr;
  }

 private:
  ArchiveMaker(const std::filesystem::path& path, bool fresh) {
    int code = 0;
    archive_ = zip_open(path.c_str(), fresh ? ZIP_CREATE | ZIP_TRUNCATE : 0, &code);
    if (archive_ == nullptr) throw std::runtime_error("cannot open " + path.string());
  }

  zip_t* archive_;
  std::deque<std::string> contents_;  // the buffers stay in place until the archive is written
};

// What an entry's records are made to declare: each value given replaces
// the one libzip wrote, in the records named.
struct EntryLie {
  std::optional<std::uint32_t> size;  // unpacked
  std::optional<std::uint32_t> compressedSize;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint16_t> method;
  std::optional<std::uint16_t> flags;
  std::optional<std::uint32_t> offset;  // of the local header (the directory's record only)
  bool inDirectory = true;              // the central directory's record
  bool inLocalHeader = true;
};

// Makes the entry `name` of the archive at `path` (no zip64 records, no
// archive comment: as ArchiveMaker writes one) declare what `lie` says.
inline void LieAbout(const std::filesystem::path& path, const std::string& name,
                     const EntryLie& lie) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto field = [&bytes](std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  const auto put = [&bytes](std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record in " + path.string());
  std::size_t record = field(end + 16, 4);
  for (std::uint32_t i = 0, count = field(end + 10, 2); i < count; ++i) {
    const std::size_t nameLength = field(record + 28, 2);
    const std::size_t next =
        record + 46 + nameLength + field(record + 30, 2) + field(record + 32, 2);
    if (bytes.compare(record + 46, nameLength, name) != 0) {
      record = next;
      continue;
    }
    const std::size_t local = field(record + 42, 4);
    // The two records hold the same fields, 2 bytes further in the directory's.
    for (const std::size_t at : {lie.inDirectory ? record + 2 : std::string::npos,
                                 lie.inLocalHeader ? local : std::string::npos}) {
      if (at == std::string::npos) continue;
      if (lie.flags) put(at + 6, *lie.flags, 2);
      if (lie.method) put(at + 8, *lie.method, 2);
      if (lie.crc) put(at + 14, *lie.crc, 4);
      if (lie.compressedSize) put(at + 18, *lie.compressedSize, 4);
      if (lie.size) put(at + 22, *lie.size, 4);
    }
    if (lie.offset) put(record + 42, *lie.offset, 4);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return;
  }
  throw std::runtime_error("no entry " + name + " in " + path.string());
}

}  // namespace fendrel::test
