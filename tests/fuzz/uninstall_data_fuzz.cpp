// libFuzzer target: any bytes as the uninstall data file must be rewritten
// into a data file that names the new folder, or fail and stay byte for byte
// as they were.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "common/logger/logger.hpp"
#include "plugin/brevikmanager/uninstall_data.hpp"

namespace {

namespace fs = std::filesystem;

// Reads in binary so the comparison with the input is byte for byte; a file that cannot be opened
// reads as an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process and reused for every input; the process ID keeps parallel fuzzing
  // processes out of each other's file.
  static const fs::path folder =
      fs::temp_directory_path() / ("fendrel-uninstall-fuzz-" + std::to_string(::getpid()));
  static const std::shared_ptr<fendrel::logger::Log> log = [] {
    fendrel::logger::Config config;
    config.Name = "fuzz";
    config.Destination = fendrel::logger::DISCARD;
    return fendrel::logger::Create(config).log;
  }();
  fs::create_directories(folder / "Uninstall");
  const fs::path file = folder / "Uninstall" / "uninstall.xml";
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // update reads them.
  std::ofstream(file, std::ios::binary) << input;
  const auto rewritten = fendrel::brevikmanager::updateUninstallXML(*log, "fuzz", folder.string());
  const std::string after = Read(file);
  if (!rewritten) {
    if (after != input || rewritten.error().Text().empty()) std::abort();
    return 0;
  }
  pugi::xml_document document;
  if (!document.load_buffer(after.data(), after.size())) std::abort();
  // A missing element yields an empty string here, which then fails the comparison below.
  const std::string exe = document.child("SUF70UninstallData").child_value("EXELocation");
  if (exe != folder.string() + "\\Uninstall\\uninstall.exe") std::abort();
  return 0;
}
