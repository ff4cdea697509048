#pragma once

// Zip archives made for tests with libzip: files with Unix modes, folders and
// link entries, in the order given.

#include <zip.h>

#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fendrel::test {

// A zip archive written entry by entry, in the order given.
class ArchiveMaker {
 public:
  explicit ArchiveMaker(const std::filesystem::path& path) {
    int code = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive_ == nullptr) throw std::runtime_error("cannot make " + path.string());
  }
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
  zip_t* archive_;
  std::deque<std::string> contents_;  // the buffers stay in place until the archive is written
};

}  // namespace fendrel::test
