// Files the plug-in keeps under a folder whose name lies outside the ANSI code
// page: the state files the JSON writer replaces and the rolling log, which
// must reach the same folder by its UTF-16 name.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json/serializer.hpp"
#include "common/logger/rolling_file.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace fendrel {
namespace {

// A fresh folder named "Prüfung ✓ 日本" in the temporary folder, as UTF-8.
class NonAnsiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    folder_ = std::filesystem::path(temp) / L"Pr\u00fcfung \u2713 \u65e5\u672c";
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The UTF-8 text of a file in the folder, as the plug-in holds paths.
  std::string In(std::wstring_view name) const { return platform::PathText(folder_ / name); }

  std::filesystem::path folder_;
};

TEST_F(NonAnsiFolder, TheJSONWriterReplacesAStateFileThere) {
  const std::string path = In(L"fendrel_agent_plugin_status.json");
  for (const char* md5 : {"first", "second"}) {
    auto written = json::WriteFile(path, nlohmann::ordered_json{{"CurrentMD5Value", md5}});
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  auto read = platform::ReadWholeFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, "{\n   \"CurrentMD5Value\": \"second\"\n}\n");
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().extension() == L".tmp") << entry.path().string();
  }
}

TEST_F(NonAnsiFolder, TheLogRollsAndCompressesThere) {
  logger::RollingFile log(
      {.fileName = In(L"fendrel_agent_plugin.log"), .maxSizeMB = 1, .maxBackups = 1});
  const std::string line(1024, 'x');
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(log.Write(line).has_value());
  log.WaitForMaintenance();
  ASSERT_TRUE(log.Close().has_value());
  int live = 0, compressed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const std::wstring name = entry.path().filename().wstring();
    if (name == L"fendrel_agent_plugin.log") ++live;
    if (name.starts_with(L"fendrel_agent_plugin-") && name.ends_with(L".log.gz")) ++compressed;
  }
  EXPECT_EQ(live, 1);
  EXPECT_EQ(compressed, 1);
}

}  // namespace
}  // namespace fendrel
