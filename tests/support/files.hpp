#pragma once

// Whole-file helpers and per-test scratch folders for the unit tests.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A new, empty folder named after the running test and this process, so that
// parallel runs never share one.
inline std::filesystem::path ScratchFolder(std::string_view prefix) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto folder =
      std::filesystem::temp_directory_path() /
      fmt::format("{}-{}.{}-{}", prefix, test->test_suite_name(), test->name(), getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A link to `target` at every name this process would give a temporary file
// beside `path` (platform::CreateTemporaryBeside): no temporary can be made
// there, and one written through a link would show in `target`.
inline void PlantTemporaryLinks(const std::filesystem::path& path,
                                const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::create_symlink(
        target, fmt::format("{}.{}-{}.tmp", path.string(), ::getpid(), attempt));
  }
}

// The files in `folder` whose names end in ".tmp".
inline std::vector<std::string> TemporaryFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

}  // namespace fendrel::test
