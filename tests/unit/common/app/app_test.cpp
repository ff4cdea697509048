#include "common/app/app.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fendrel::app {
namespace {

TEST(App, ReadsRfc1123TimesWithANumericZone) {
  struct Row {
    std::string text;
    std::optional<std::string> want;  // as RFC 3339; nullopt: refused
  };
  const Row rows[] = {
      {"Tue, 09 Dec 2025 12:08:15 +0000", "2025-12-09T12:08:15Z"},
      {"Mon, 29 Feb 2016 23:59:59 +0130", "2016-02-29T23:59:59+01:30"},
      {"Sun, 01 Jan 2006 00:00:00 -0800", "2006-01-01T00:00:00-08:00"},
      // The weekday is checked as a name only, not against the date.
      {"Wed, 09 Dec 2025 12:08:15 +0000", "2025-12-09T12:08:15Z"},
      {"Tue, 09 Dec 2025 12:08:15 UTC", std::nullopt},
      {"Tue, 9 Dec 2025 12:08:15 +0000", std::nullopt},
      {"Tue, 30 Feb 2025 12:08:15 +0000", std::nullopt},
      {"Tue, 09 Dek 2025 12:08:15 +0000", std::nullopt},
      {"Tuesday, 09 Dec 2025 12:08:15 +0000", std::nullopt},
      {"Tue, 09 Dec 2025 24:08:15 +0000", std::nullopt},
      {"Tue, 09 Dec 2025 12:08:15 +00x0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto parsed = ParseRFC1123Z(row.text);
    if (!row.want) {
      EXPECT_FALSE(parsed.has_value()) << row.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << row.text << ": " << parsed.error().Text();
    EXPECT_EQ(FormatTime(*parsed), *row.want) << row.text;
  }
  // The offset says how the instant was written, not another instant.
  EXPECT_EQ(ParseRFC1123Z("Tue, 09 Dec 2025 13:08:15 +0100")->time,
            ParseRFC1123Z("Tue, 09 Dec 2025 12:08:15 +0000")->time);
}

TEST(App, FormatsTimesWithNanosecondsAndTheZeroTime) {
  const Timestamp instant = std::chrono::sys_days(std::chrono::year(2025) / 12 / 9) +
                            std::chrono::hours(12) + std::chrono::nanoseconds(120'000'000);
  EXPECT_EQ(FormatTime({instant, std::chrono::minutes(0)}), "2025-12-09T12:00:00.12Z");
  EXPECT_EQ(FormatTime({instant, std::chrono::minutes(-330)}), "2025-12-09T06:30:00.12-05:30");
  EXPECT_EQ(FormatTime({}), "0001-01-01T00:00:00Z");
}

TEST(App, MetadataIsMadeOnceFromTheBuildValues) {
  auto first = GetMetadata();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->FixedFileInfo.FileVersion.String(), "1.0.794.0");
  EXPECT_EQ(first->FixedFileInfo.ProductVersion.String(), "1.0.794.0");
  EXPECT_EQ(first->FixedFileInfo.FileType, "01");
  EXPECT_EQ(first->StringFileInfo.Description, "platform-fendrel-plugin");
  EXPECT_EQ(first->StringFileInfo.Filename, "platform-fendrel-plugin.exe");
  EXPECT_EQ(first->StringFileInfo.ProductVersion, "1.0.794");
  EXPECT_EQ(first->StringFileInfo.ProductName, "Talvora");
  EXPECT_FALSE(first->StringFileInfo.Copyright.empty());
  EXPECT_EQ(FormatTime(first->CompiledOn), "2025-12-09T12:08:15Z");
  auto second = GetMetadata();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->RunningSince.time, first->RunningSince.time);
}

TEST(App, VersionRecordIsCompactJsonWithoutLineFeed) {
  std::ostringstream out;
  ASSERT_TRUE(WriteVersion(out).has_value());
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with(
      R"({"name":"platform-fendrel-plugin.exe","file_version":"1.0.794.0","product_version":"1.0.794",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2025-12-09T12:08:15Z",)"
      R"("running_since":")"))
      << text;
  EXPECT_TRUE(text.ends_with("\"}"));

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteVersion(broken).has_value());
}

}  // namespace
}  // namespace fendrel::app
