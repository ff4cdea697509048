/*
 * Checks the app's RFC 1123 time reading and time formatting, its build metadata, the JSON version
 * record and the command line. The tests lean on one another's functions: parsed times are
 * compared through FormatTime, and the compile time in the metadata appears again in the version
 * record. The version, file name and compile time are written here as literals, so a new build
 * version has to be entered in the metadata, version record and command-line tests together.
 * Command-line cases go through RunCommandLine, which swaps the buffer of std::cout for the length
 * of one call and puts it back.
 */
#include "common/app/app.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace fendrel::app {
namespace {

// The rows pin the fixed form: a three-letter weekday, a two-digit day, a known month name, a real
// date and a signed numeric zone. 2016 is a leap year, so 29 Feb passes, while 30 Feb 2025 is
// refused instead of rolling over into March.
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
    // Refused rows stop here, because the checks below read the parsed value.
    if (!row.want) {
      EXPECT_FALSE(parsed.has_value()) << row.text;
      continue;
    }
    // Must be an ASSERT: the next line dereferences the result, which holds no value after a
    // failed parse.
    ASSERT_TRUE(parsed.has_value()) << row.text << ": " << parsed.error().Text();
    // Formatting keeps the offset that was read, so "23:59:59 +0130" comes back as 23:59:59+01:30
    // and is not turned into UTC.
    EXPECT_EQ(FormatTime(*parsed), *row.want) << row.text;
  }
  // The offset says how the instant was written, not another instant.
  EXPECT_EQ(ParseRFC1123Z("Tue, 09 Dec 2025 13:08:15 +0100")->time,
            ParseRFC1123Z("Tue, 09 Dec 2025 12:08:15 +0000")->time);
}

TEST(App, FormatsTimesWithNanosecondsAndTheZeroTime) {
  // Noon UTC plus 120,000,000 ns, which is 0.12 s; the expected text ends in ".12" because
  // trailing zeros of the fraction are dropped.
  const Timestamp instant = std::chrono::sys_days(std::chrono::year(2025) / 12 / 9) +
                            std::chrono::hours(12) + std::chrono::nanoseconds(120'000'000);
  EXPECT_EQ(FormatTime({instant, std::chrono::minutes(0)}), "2025-12-09T12:00:00.12Z");
  // The stored instant is UTC and the offset is applied when writing: 12:00 less 330 minutes is
  // 06:30, shown with -05:30.
  EXPECT_EQ(FormatTime({instant, std::chrono::minutes(-330)}), "2025-12-09T06:30:00.12-05:30");
  // An empty argument stands for the first day of year 1, not for the 1970 epoch; the version
  // record prints the same text for lastModifiedOn.
  EXPECT_EQ(FormatTime({}), "0001-01-01T00:00:00Z");
}

TEST(App, MetadataIsMadeOnceFromTheBuildValues) {
  auto first = GetMetadata();
  ASSERT_TRUE(first.has_value());
  // The fixed file information has four version parts, while the string product version below has
  // three.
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
  // An equal start time in both calls shows that the second call did not take the clock again.
  EXPECT_EQ(second->RunningSince.time, first->RunningSince.time);
}

TEST(App, VersionRecordIsCompactJsonWithoutLineFeed) {
  std::ostringstream out;
  ASSERT_TRUE(WriteVersion(out).has_value());
  const std::string text = out.str();
  // The compared text stops at the opening quote of running_since, whose value differs from run to
  // run.
  EXPECT_TRUE(text.starts_with(
      R"({"name":"platform-fendrel-plugin.exe","file_version":"1.0.794.0","product_version":"1.0.794",)"
      R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"","compiled_on":"2025-12-09T12:08:15Z",)"
      R"("running_since":")"))
      << text;
  // With the quote and brace as the very last characters, no line feed can follow the record.
  EXPECT_TRUE(text.ends_with("\"}"));

  std::ostringstream broken;
  // A stream already marked bad ignores what is inserted, so WriteVersion has to look at the
  // stream's state to report the failure.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteVersion(broken).has_value());
}

// Runs the command line with standard output captured.
struct CommandLineRun {
  Result<> result;
  std::string output;
  std::optional<std::vector<std::string>> run_with;  // what the run operation got
};

// Whatever Create writes to std::cout ends up in output, and run_result is what the run operation
// hands back. The operation also notes its arguments, so a test can tell a call with an empty list
// from no call.
CommandLineRun RunCommandLine(const std::vector<std::string>& arguments, Result<> run_result = {}) {
  CommandLineRun ran;
  std::ostringstream captured;
  auto* original = std::cout.rdbuf(captured.rdbuf());
  ran.result = Create(
      [&](const std::vector<std::string>& positional) {
        ran.run_with = positional;
        return run_result;
      },
      arguments);
  // Has to happen before captured is destroyed, or std::cout would keep a pointer to a dead
  // buffer.
  std::cout.rdbuf(original);
  ran.output = captured.str();
  return ran;
}

// The first argument is the program's own name and is not passed on, so {"plugin"} runs with an
// empty list. Empty strings count as positional arguments and are kept.
TEST(App, CommandLineRunsTheDefaultActionOrACommand) {
  using Args = std::vector<std::string>;
  struct Row {
    Args arguments;
    std::optional<Args> run_with;  // nullopt: the run operation is not called
    bool ok;
    // An empty string is found in any output, so the rows that reach the run operation check
    // nothing about what was printed.
    std::string output_part;
  };
  const Row rows[] = {
      {{"plugin"}, Args{}, true, ""},
      {{"plugin", "cfg.json", "plugin.log"}, Args{"cfg.json", "plugin.log"}, true, ""},
      {{"plugin", "", ""}, Args{"", ""}, true, ""},
      // After the first positional argument nothing is an option.
      {{"plugin", "cfg.json", "-x"}, Args{"cfg.json", "-x"}, true, ""},
      {{"plugin", "-x"},
       std::nullopt,
       false,
       "Usage: platform-fendrel-plugin.exe [OPTIONS] [CONFIG [LOG]]\n"
       "       platform-fendrel-plugin.exe Version | help\n"},
      {{"plugin", "--help"},
       std::nullopt,
       true,
       "Usage: platform-fendrel-plugin.exe [OPTIONS] [CONFIG [LOG]]\n"},
      {{"plugin", "--help"}, std::nullopt, true, "Binary Version Information"},
      {{"plugin", "-h"}, std::nullopt, true, "Binary Version Information"},
      {{"plugin", "help"}, std::nullopt, true, "Binary Version Information"},
      {{"plugin", "h"}, std::nullopt, true, "Binary Version Information"},
      {{"plugin", "--version"}, std::nullopt, true, "platform-fendrel-plugin.exe version 1.0.794"},
      {{"plugin", "-v"}, std::nullopt, true, "platform-fendrel-plugin.exe version 1.0.794"},
  };
  for (const Row& row : rows) {
    const std::string what = row.arguments.size() > 1 ? row.arguments[1] : "(none)";
    const auto ran = RunCommandLine(row.arguments);
    // Comparing the optionals checks two things at once: whether the run operation was called and
    // with which arguments.
    EXPECT_EQ(ran.run_with, row.run_with) << what;
    EXPECT_EQ(ran.result.has_value(), row.ok) << what;
    EXPECT_NE(ran.output.find(row.output_part), std::string::npos) << what << ": " << ran.output;
  }
  const auto misuse = RunCommandLine({"plugin", "-x"});
  EXPECT_EQ(misuse.result.error().Text(), "unknown option: -x");
  // The run operation's error is the command line's.
  const auto failed = RunCommandLine({"plugin"}, Fail(MakeError("run failed")));
  EXPECT_EQ(failed.result.error().Text(), "run failed");
}

}  // namespace
}  // namespace fendrel::app
