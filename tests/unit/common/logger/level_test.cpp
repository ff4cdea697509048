/*
 * Checks how log settings are read and how entries are routed and thinned out. Levels and
 * destinations come from a raw JSON token or a parsed value, and unknown input falls back to INFO
 * or to the file destination instead of failing. A level then maps to a writer level, and Sampler
 * decides per writer level and second which entries pass.
 */
#include "common/logger/level.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logger/structured_writer.hpp"

namespace {

using namespace fendrel::logger;

TEST(LogLevel, ReadFromARawJSONToken) {
  // The token still has its quotes, so a bare DEBUG is not a string and reads as INFO. Blanks
  // around the quotes are skipped, but one inside them is part of the name and spoils the match.
  const struct {
    std::string_view token;
    LogLevel expected;
  } cases[] = {
      {R"("debug")", DEBUG},
      {R"(  "Trace"  )", TRACE},
      {R"("OFF")", OFF},
      {R"("fatal")", FATAL},
      {R"("Error")", ERROR},
      {R"("warn")", WARN},
      {R"("info")", INFO},
      {"5", INFO},
      {"null", INFO},
      {R"("verbose")", INFO},
      {R"(" DEBUG")", INFO},
      {"DEBUG", INFO},
      {"", INFO},
      {R"("")", INFO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFromJSONToken(c.token), c.expected) << c.token;
  }
}

TEST(Destination, ReadFromARawJSONToken) {
  // The C library has a FILE type of its own, hence the qualified name. MEMORY exists as a
  // destination, yet its name in a setting reads as the file one.
  const struct {
    std::string_view token;
    Destination expected;
  } cases[] = {
      {R"("stdout")", STDOUT},
      {R"("STDERR")", STDERR},
      {R"( "discard" )", DISCARD},
      {R"("file")", fendrel::logger::FILE},
      {R"("MEMORY")", fendrel::logger::FILE},
      {"2", fendrel::logger::FILE},
      {R"("console")", fendrel::logger::FILE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DestinationFromJSONToken(c.token), c.expected) << c.token;
  }
}

TEST(Destination, MemorySharesAnOrderWithStdoutButIsAnotherDestination) {
  EXPECT_EQ(MEMORY.order, STDOUT.order);
  // Equality must therefore look at more than the order number.
  EXPECT_FALSE(MEMORY == STDOUT);
}

TEST(LogLevel, JSONConversions) {
  EXPECT_EQ(nlohmann::json(DEBUG).dump(), R"("DEBUG")");
  EXPECT_EQ(nlohmann::json::parse(R"({"logLevel":"warn"})").at("logLevel").get<LogLevel>(), WARN);
  // A number is no level name, but the conversion falls back rather than throwing.
  EXPECT_EQ(nlohmann::json(7).get<LogLevel>(), INFO);
  EXPECT_EQ(nlohmann::json("stderr").get<Destination>(), STDERR);
}

TEST(LogLevel, UnnamedLevelActsAsInfo) {
  EXPECT_EQ(Effective(LogLevel{}), INFO);
  EXPECT_EQ(Effective(OFF), OFF);
  EXPECT_EQ(TrimmedName(WARN), "WARN");
}

// Several levels share a writer level: TRACE joins DEBUG, while OFF and a level without a name go
// to info.
TEST(StructuredWriter, RoutesLevelsToItsOwn) {
  const struct {
    LogLevel level;
    WriterLevel expected;
  } cases[] = {
      {TRACE, WriterLevel::kDebug}, {DEBUG, WriterLevel::kDebug},
      {INFO, WriterLevel::kInfo},   {WARN, WriterLevel::kWarn},
      {ERROR, WriterLevel::kError}, {FATAL, WriterLevel::kHighest},
      {OFF, WriterLevel::kInfo},    {LogLevel{}, WriterLevel::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriterLevelFor(c.level), c.expected) << c.level.name;
  }
}

TEST(Sampler, AdmitsTheFirstHundredThenEveryHundredthPerLevelAndSecond) {
  Sampler sampler;
  // A whole second, so the offsets of 1 to 250 ms below all fall within it.
  const Timestamp second{std::chrono::seconds(1'700'000'000)};
  int admitted = 0;
  std::vector<int> admittedAfterFirst;
  for (int n = 1; n <= 250; ++n) {
    if (sampler.Admit(WriterLevel::kInfo, second + std::chrono::milliseconds(n))) {
      ++admitted;
      if (n > 100) admittedAfterFirst.push_back(n);
    }
  }
  // Entries 1 to 100 pass, then only the 200th; the next would be the 300th, which the loop does
  // not reach.
  EXPECT_EQ(admitted, 101);
  EXPECT_EQ(admittedAfterFirst, std::vector<int>{200});
  // Another level has its own count; a new second starts afresh.
  EXPECT_TRUE(sampler.Admit(WriterLevel::kError, second));
  // This is entry 251 of the same second, so it is still refused.
  EXPECT_FALSE(sampler.Admit(WriterLevel::kInfo, second + std::chrono::milliseconds(999)));
  EXPECT_TRUE(sampler.Admit(WriterLevel::kInfo, second + std::chrono::seconds(1)));
}

}  // namespace
