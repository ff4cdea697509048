// Writes numbered lines into <folder>/exit.log until the file has rolled once,
// then returns from main at once, so the writer closes while the rolled file
// is most likely still being compressed.
//
// Usage: rolling_exit_helper <folder> [line count]

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/logger/rolling_file.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: rolling_exit_helper <folder> [line count]\n", stderr);
    return 2;
  }
  // 110000 lines of 100 bytes: a little over the 10 MiB limit.
  const long lines = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 110000;
  fendrel::logger::RollingFileOptions options;
  options.fileName = (std::filesystem::path(argv[1]) / "exit.log").string();
  options.maxSizeMB = 10;
  options.maxBackups = 1;
  fendrel::logger::RollingFile file(options);
  for (long i = 0; i < lines; ++i) {
    // 100 bytes: the number, padding, line feed.
    if (auto written = file.Write(fmt::format("line {:08} {:x<85}\n", i, "")); !written) {
      fmt::print(stderr, "{}\n", written.error());
      return 1;
    }
  }
  return 0;
}
