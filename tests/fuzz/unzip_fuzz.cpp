// libFuzzer target: any bytes unpacked as a package into a scratch folder must
// end in success or a clear error, and nothing may be written outside the
// destination nor any link made (a crash, a hang or memory growth are findings
// of libFuzzer itself).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/utils/unzip.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& Scratch() {
  static const fs::path scratch = [] {
    auto folder = fs::temp_directory_path() / ("fendrel-unzip-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }();
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = Scratch() / "package.zip";
  const fs::path out = Scratch() / "out";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const auto unzipped = fendrel::utils::Unzip("fuzz", archive.string(), out.string());
  if (!unzipped && unzipped.error().Text().empty()) std::abort();
  for (const auto& entry : fs::recursive_directory_iterator(Scratch())) {
    if (entry.is_symlink()) std::abort();
    const fs::path& path = entry.path();
    const fs::path relative = path.lexically_relative(out);
    const bool inside =
        path == out || path == archive || (!relative.empty() && *relative.begin() != "..");
    if (!inside) std::abort();
  }
  fs::remove_all(out);
  return 0;
}
