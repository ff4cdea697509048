/*
 * Drives loggers against a frozen clock and host name, so that whole records can be compared byte
 * for byte. Text tests make a logger that discards its output, then swap in a MemoryStream through
 * SetWriter and read what later calls put there; the swap has to come before the first record.
 * JSON tests log to a file in the scratch folder and read it back instead. Loggers stay registered
 * under their names after a test ends, so names come from the running test, and a test that needs
 * several loggers adds a suffix to each further one.
 */
#include "common/logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger/entity.hpp"
#include "common/logger/environment.hpp"
#include "support/files.hpp"
#include "support/memory_stream.hpp"

namespace {

namespace logger = fendrel::logger;
using logger::Config;
using logger::Log;
using logger::WriteCloser;
using namespace std::chrono_literals;
using fendrel::test::MemoryStream;
using fendrel::test::ReadFile;
using testing::HasSubstr;
using testing::StartsWith;

// 2025-12-09 12:08:15.123456789 UTC
const logger::Timestamp kTime =
    std::chrono::sys_days{std::chrono::year{2025} / 12 / 9} + 12h + 8min + 15s + 123456789ns;
// The text form cuts the clock's nine fraction digits to six, so 123456789ns reads .123456. The
// trailing space belongs to the prefix: the transaction id follows it directly.
constexpr std::string_view kPrefix = "2025/12/09 12:08:15.123456 PC01 FENDREL-PLUGIN ";
// Records name the caller by its last folder and file name, so moving or renaming this source file
// means changing this value.
constexpr std::string_view kThisFile = "logger/logger_test.cpp";

// Every test gets its own logger name (the registry is process-wide), a fixed
// clock and host name, and a scratch folder.
class LoggerTest : public testing::Test {
 protected:
  // The suite name is part of the logger name, so tests of the derived JSON fixture can't collide
  // with tests of the same name here.
  void SetUp() override {
    logger::testing::SetClock([] { return kTime; });
    logger::testing::SetHostNameLookup([] { return fendrel::Result<std::string>("PC01"); });
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string(info->test_suite_name()) + "." + info->name();
    folder_ = fendrel::test::ScratchFolder("logger_test");
  }
  // The hooks outlive the fixture, so both are handed an empty function here. A test that installs
  // its own host lookup therefore need not undo it.
  void TearDown() override {
    logger::testing::SetClock({});
    logger::testing::SetHostNameLookup({});
    std::filesystem::remove_all(folder_);
  }

  // DISCARD keeps records off disk and console until a test chooses an output. LogFormat stays
  // unset, which gives the text form; the JSON tests start from this config and override both.
  Config TextConfig(logger::LogLevel level = logger::INFO) {
    Config config;
    config.Name = name_;
    config.ServiceName = "FENDREL-PLUGIN";
    config.LogLevel = level;
    config.Destination = logger::DISCARD;
    return config;
  }

  // A new text logger whose records land in the returned stream.
  std::pair<std::shared_ptr<Log>, std::shared_ptr<MemoryStream>> TextLogger(Config config) {
    // The name must be new. For a name already in use, Create returns the existing logger together
    // with an error, and the test would then write to a logger with older settings. The check is
    // an EXPECT because ASSERT macros can't be used in a function that returns a value.
    auto created = logger::Create(config);
    EXPECT_FALSE(created.error.has_value());
    auto stream = std::make_shared<MemoryStream>();
    created.log->SetWriter(stream);
    return {created.log, stream};
  }

  std::string name_;
  std::filesystem::path folder_;
};

// Each message is a single letter, so the last characters of the written lines, joined, tell which
// calls passed the filter and in what order. At WARN the six calls leave "WEF". A default-made
// LogLevel filters as INFO does.
TEST_F(LoggerTest, LevelFiltering) {
  // Operations in the order Trace, Debug, Info, Warn, Error, Fatal: which of them write.
  const struct {
    logger::LogLevel level;
    std::string written;
  } cases[] = {
      {logger::OFF, ""},         {logger::FATAL, "F"},         {logger::ERROR, "EF"},
      {logger::WARN, "WEF"},     {logger::INFO, "IWEF"},       {logger::DEBUG, "DIWEF"},
      {logger::TRACE, "TDIWEF"}, {logger::LogLevel{}, "IWEF"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Config config = TextConfig(c.level);
    // The rows share one test name. Without the number the second row would get the first row's
    // logger back, still at level OFF.
    config.Name += std::to_string(n++);
    auto [log, stream] = TextLogger(config);
    log->Trace("t", "T");
    log->Debug("t", "D");
    log->Info("t", "I");
    log->Warn("t", "W");
    log->Error("t", "code", "E");
    log->Fatal("t", "code", "F");
    std::string written;
    std::istringstream lines(stream->text);
    // getline drops the line feed, which leaves the message letter as the last character.
    for (std::string line; std::getline(lines, line);) written += line.back();
    EXPECT_EQ(written, c.written) << c.level.name;
  }
}

// Update with a name already registered changes that logger in place: the pointer taken before the
// call reports WARN afterwards.
TEST_F(LoggerTest, EffectiveLevelOfAnUnnamedLevelIsInfo) {
  auto [log, stream] = TextLogger(TextConfig(logger::LogLevel{}));
  EXPECT_EQ(log->LogLevel(), logger::INFO);
  logger::Update(TextConfig(logger::WARN));
  EXPECT_EQ(log->LogLevel(), logger::WARN);
}

TEST_F(LoggerTest, TextLineNamesTheCallerAndPadsTheLevel) {
  auto [log, stream] = TextLogger(TextConfig());
  // The log call has to stay on the very next line, here and wherever __LINE__ + 1 is used. A line
  // put between the two shifts the caller's number and the comparison fails.
  const int line = __LINE__ + 1;
  log->Info("fendrel-plugin", "Starting {}", "FENDREL-PLUGIN");
  // The level name and its padding fill seven characters: INFO is followed by three spaces, while
  // ERROR and FATAL are followed by two.
  EXPECT_EQ(stream->text, fmt::format("{}fendrel-plugin {}:{}: INFO   Starting FENDREL-PLUGIN\n",
                                      kPrefix, kThisFile, line));
}

TEST_F(LoggerTest, CodedRecordsPutTheCodeBeforeTheMessage) {
  auto [log, stream] = TextLogger(TextConfig());
  // One error wrapped in another, so that the {:+} form has an inner error to print on lines of
  // its own, below the outer name.
  const fendrel::Error failure =
      fendrel::MakeException("ErrFlushData", fendrel::Error("disk full"));
  log->Error("txn", "Request-Error", "Route handle error {:+}", failure);
  log->Error("txn", "", "no code");
  log->Fatal("txn", "Fatal-Code", "still running");
  EXPECT_THAT(stream->text,
              HasSubstr(": ERROR  Request-Error Route handle error ErrFlushData\n\t\t"));
  // The detailed form spans several lines and ends with its own line feed.
  EXPECT_THAT(stream->text, HasSubstr("disk full\n" + std::string(kPrefix) + "txn "));
  // An empty code still leaves its separator, hence three spaces after ERROR: two of padding and
  // one that would have followed the code.
  EXPECT_THAT(stream->text, HasSubstr(": ERROR   no code\n"));
  // Reaching this check also shows that Fatal returns to its caller and does not end the process.
  EXPECT_THAT(stream->text, HasSubstr(": FATAL  Fatal-Code still running\n"));
}

TEST_F(LoggerTest, AWrongRunTimeFormatIsWrittenNotThrown) {
  auto [log, stream] = TextLogger(TextConfig());
  // fmt::runtime puts off the format check until the call, which is what lets two placeholders
  // meet one argument. The record then holds the raw format text followed by the marker and the
  // reason.
  log->Info("t", fmt::runtime("{} and {}"), 1);
  EXPECT_THAT(stream->text, HasSubstr(": INFO   {} and {} !(bad format: "));
}

TEST_F(LoggerTest, ContextVariantsLeaveTheTransactionIdEmpty) {
  auto [log, stream] = TextLogger(TextConfig());
  log->InfoC(logger::Context::WithRequest({.TransactionID = "ctx"}), "m");
  // Two spaces in a row mark the empty id: one ends kPrefix, the other follows the id. The
  // context's "ctx" does not take its place in the text form.
  EXPECT_THAT(stream->text, StartsWith(std::string(kPrefix) + " " + std::string(kThisFile)));
}

// Kept out of line so that it has a real stack frame. Depth 0 would name the line inside this
// helper, depth 1 names the line that called it.
[[gnu::noinline]] void LogFromHelper(Log& log, int depth) {
  log.InfoWithLevel("t", depth, "m");
}
// Inlining is forced here because the function then has no frame of its own, and depth 1 must
// still lead to the line of the call.
[[gnu::always_inline]] inline void LogFromInlinedHelper(Log& log) {
  log.InfoWithLevel("t", 1, "m");
}

TEST_F(LoggerTest, ExtraDepthReportsACallerFurtherOut) {
  auto [log, stream] = TextLogger(TextConfig());
  const int line = __LINE__ + 1;
  LogFromHelper(*log, 1);
  EXPECT_EQ(stream->text, fmt::format("{}t {}:{}: INFO   m\n", kPrefix, kThisFile, line));

  // RelativeCallDepth is added to the depth given in the call: 1 from the config and 0 from the
  // call reach the same caller as 0 and 1 did above.
  Config deeper = TextConfig();
  deeper.Name += "-relative";
  deeper.RelativeCallDepth = 1;
  auto [relative, relativeStream] = TextLogger(deeper);
  const int relativeLine = __LINE__ + 1;
  LogFromHelper(*relative, 0);
  EXPECT_EQ(relativeStream->text,
            fmt::format("{}t {}:{}: INFO   m\n", kPrefix, kThisFile, relativeLine));

  // A helper the compiler inlined still counts as a call of its own.
  stream->text.clear();
  const int inlinedLine = __LINE__ + 1;
  LogFromInlinedHelper(*log);
  EXPECT_EQ(stream->text, fmt::format("{}t {}:{}: INFO   m\n", kPrefix, kThisFile, inlinedLine));
}

TEST_F(LoggerTest, CreateTwiceKeepsTheFirstLogger) {
  Config first = TextConfig(logger::WARN);
  auto [log, stream] = TextLogger(first);
  Config second = TextConfig(logger::TRACE);
  second.FileName = "other.log";
  auto again = logger::Create(second);
  // The second Create hands back the same object along with the error and ignores its own config,
  // so the level below stays WARN although TRACE was asked for.
  EXPECT_EQ(again.log, log);
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->Text(),
            "LoggerAlreadyInitialized for name :: " + name_ + " and File :: other.log");
  EXPECT_EQ(log->LogLevel(), logger::WARN);

  // Without a file name in the config, the error text shows the default one derived from the
  // logger's name.
  second.FileName.clear();
  EXPECT_EQ(logger::Create(second).error->Text(),
            "LoggerAlreadyInitialized for name :: " + name_ +
                " and File :: " + logger::DefaultFileName(name_));
}

TEST_F(LoggerTest, RegistryLookups) {
  // This logger is found although the test does not create it.
  auto discard = logger::GetViaName(logger::kDiscardLoggerName);
  ASSERT_TRUE(discard.has_value());
  EXPECT_EQ(discard.value()->LogLevel(), logger::INFO);

  auto missing = logger::GetViaName("no such logger");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "logger with Name: no such logger does not exist");

  // Update of an unknown name creates it; later holders see reconfigurations.
  auto updated = logger::Update(TextConfig(logger::DEBUG));
  EXPECT_FALSE(updated.error.has_value());
  // Compares pointers: the lookup must give the very logger that Update made, not an equal one.
  EXPECT_EQ(logger::GetViaName(name_).value(), updated.log);
}

TEST_F(LoggerTest, ProcessLoggerDefaultsBesideTheProgram) {
  // Tied to the name of the test program, as are the expected file names below; renaming the build
  // target means changing them too.
  EXPECT_EQ(logger::ProcessName(), "logger_test");
  const auto folder = std::filesystem::path(logger::ProcessFolder());
  // The folder as invoked ("./bin" when run as ./bin/logger_test), joined and cleaned.
  const auto expected = [&](std::string_view name) {
    return (folder / name).lexically_normal().string();
  };
  EXPECT_EQ(logger::DefaultFileName("logger_test"), expected("logger_test.log"));
  // A logger name other than the program's own is put after it with a hyphen, and its space is
  // dropped: "down loader" gives logger_test-downloader.log.
  EXPECT_EQ(logger::DefaultFileName("down loader"), expected("logger_test-downloader.log"));

  auto log = logger::Get();
  EXPECT_EQ(log, logger::GetViaName("").value());
  EXPECT_EQ(log->LogLevel(), logger::INFO);
  const auto file = folder / "logger_test.log";
  // Text left by an earlier run would satisfy the check below, so the old file goes before the
  // record is written.
  std::filesystem::remove(file);
  log->Info("t", "beside the program");
  EXPECT_THAT(ReadFile(file), HasSubstr(": INFO   beside the program\n"));
  // The file lies beside the program, outside the scratch folder, so TearDown would leave it
  // there.
  std::filesystem::remove(file);
}

TEST_F(LoggerTest, SetWriterClosesThePreviousStreamButNeverTheNewOne) {
  auto [log, first] = TextLogger(TextConfig());
  auto second = std::make_shared<MemoryStream>();
  log->SetWriter(second);
  EXPECT_EQ(first->closes, 0);  // the logger wrapped it: its close does nothing
  // Closing through the logger's writer succeeds but stops at the wrapper: the stream's count
  // stays 0, and the record logged afterwards still arrives.
  ASSERT_TRUE(log->GetWriter()->Close().has_value());
  EXPECT_EQ(second->closes, 0);
  log->Info("t", "after");
  EXPECT_THAT(second->text, HasSubstr("after"));
  EXPECT_EQ(first->text, "");
}

// How many of this process's open files are `path` (Linux: /proc/self/fd).
int OpenHandles(const std::filesystem::path& path) {
  // Each entry of that folder is a symbolic link to the opened path. Links are compared as they
  // read, so `path` must be absolute. With the error code given, a descriptor that vanishes during
  // the walk counts as no match and does not throw.
  int count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++count;
  }
  return count;
}

TEST_F(LoggerTest, SetWriterClosesTheLogFile) {
  Config config = TextConfig();
  config.Destination = logger::FILE;
  config.FileName = (folder_ / "plugin.log").string();
  auto log = logger::Create(config).log;
  log->Info("t", "opens the file");
  // Checked first, or the zero below could also mean that the file had not been opened at all.
  ASSERT_EQ(OpenHandles(config.FileName), 1);
  log->SetWriter(std::make_shared<MemoryStream>());
  EXPECT_EQ(OpenHandles(config.FileName), 0);
}

TEST_F(LoggerTest, FileDestinationWritesTheTextLineToTheFile) {
  Config config = TextConfig();
  config.Destination = logger::FILE;
  // The test does not make the folder "sub", so the logger has to create it on the way to the
  // file.
  config.FileName = (folder_ / "sub" / "plugin.log").string();
  auto created = logger::Create(config);
  ASSERT_FALSE(created.error.has_value());
  const int line = __LINE__ + 1;
  created.log->Info("txn", "to the file");
  EXPECT_EQ(ReadFile(config.FileName),
            fmt::format("{}txn {}:{}: INFO   to the file\n", kPrefix, kThisFile, line));
}

TEST_F(LoggerTest, OutputChoiceByDestination) {
  const struct {
    logger::Destination destination;
    bool fileWritten;
  } cases[] = {
      {logger::FILE, true},
      {logger::Destination{9, "\"NINE\""}, true},  // out of range: the file
      {logger::DISCARD, false},
      {logger::MEMORY, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Config config = TextConfig();
    // The name takes n as it is and the file name below takes it and counts up, so both carry the
    // same number: row 0 logs to 0.log.
    config.Name += std::to_string(n);
    config.Destination = c.destination;
    config.FileName = (folder_ / fmt::format("{}.log", n++)).string();
    logger::Create(config).log->Info("t", "m");
    // Each row gets a file name even when its destination has no use for one, so a file that
    // exists can only come from the choice of output.
    EXPECT_EQ(std::filesystem::exists(config.FileName), c.fileWritten) << c.destination.value;
  }
}

// Sends JSON records to plugin.log in the scratch folder. A test can call JSONLogger once: a
// second call would create the same name again and fail the check inside it.
class JSONLoggerTest : public LoggerTest {
 protected:
  std::shared_ptr<Log> JSONLogger(logger::LogLevel level = logger::INFO) {
    Config config = TextConfig(level);
    config.LogFormat = "JSON";
    config.Destination = logger::FILE;
    config.FileName = (folder_ / "plugin.log").string();
    auto created = logger::Create(config);
    EXPECT_FALSE(created.error.has_value());
    return created.log;
  }
  // Reads while the logger may still hold the file open, so records have to reach it without a
  // close or flush by the test.
  std::string Written() { return ReadFile(folder_ / "plugin.log"); }
};

TEST_F(JSONLoggerTest, RecordForAPlainCall) {
  auto log = JSONLogger();
  const int line = __LINE__ + 1;
  log->Info("fendrel-plugin", "Starting FENDREL-PLUGIN");
  // Below the INFO threshold. The comparison covers the whole file, so a line written here would
  // make it fail.
  log->Debug("fendrel-plugin", "filtered out");
  // In the format string a doubled brace stands for one brace. JSON dates keep all nine fraction
  // digits, and the transaction id appears as CorrelationId.
  EXPECT_EQ(Written(),
            fmt::format(R"({{"Caller":"{}:{}","Event":{{"Date":"2025-12-09T12:08:15.123456789Z",)"
                        R"("Type":"INFO","Message":"Starting FENDREL-PLUGIN"}},)"
                        R"("Host":{{"HostName":"PC01"}},"Service":{{"Name":"FENDREL-PLUGIN"}},)"
                        R"("Resource":{{"CorrelationId":"fendrel-plugin"}}}})"
                        "\n",
                        kThisFile, line));
}

TEST_F(JSONLoggerTest, ConsoleRecordsAreSampledFileRecordsAreNot) {
  // 150 records within one second: the console keeps the first 100 only.
  auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  Config console = TextConfig();
  console.Name += "-console";
  console.LogFormat = "JSON";
  console.Destination = logger::STDOUT;
  auto toStdout = logger::Create(console).log;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 150; ++i) toStdout->Info("t", "record {}", i);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(printed), 100);
  // Numbering starts at 0, so the hundredth and last record kept is number 99.
  EXPECT_THAT(printed, HasSubstr(R"("Message":"record 99")"));

  auto toFile = JSONLogger();
  for (int i = 0; i < 150; ++i) toFile->Info("t", "record {}", i);
  EXPECT_EQ(count(Written()), 150);
}

TEST_F(JSONLoggerTest, OnlyTheExactFormatNameSelectsJSON) {
  Config config = TextConfig();
  // The comparison minds case: "json" is not the known name and gives the text form.
  config.LogFormat = "json";
  auto [log, stream] = TextLogger(config);
  log->Info("t", "m");
  EXPECT_THAT(stream->text, StartsWith(std::string(kPrefix)));
}

TEST_F(JSONLoggerTest, EmptyHostNameWritesAnEmptyHost) {
  // Replaces the "PC01" lookup from SetUp before the logger is made. A lookup that succeeds with
  // an empty name leaves out the HostName key but keeps the Host object.
  logger::testing::SetHostNameLookup([] { return fendrel::Result<std::string>(""); });
  JSONLogger()->Warn("t", "m");
  EXPECT_THAT(Written(), HasSubstr(R"("Type":"WARN","Message":"m"},"Host":{},)"));
}

TEST_F(JSONLoggerTest, FailedHostLookupUsesTheFiller) {
  logger::testing::SetHostNameLookup(
      [] { return fendrel::Result<std::string>(fendrel::Fail(fendrel::Error("no name"))); });
  // Unlike an empty name, a failed lookup writes "-", and the record is still logged.
  JSONLogger()->Info("t", "m");
  EXPECT_THAT(Written(), HasSubstr(R"("Host":{"HostName":"-"})"));
}

TEST_F(JSONLoggerTest, AttachedDatumAndContextFromWith) {
  auto log = JSONLogger()->With(
      {logger::WithDatum("attempt", 3),
       logger::WithContext(logger::Context::WithRequest({.SiteID = "s1", .RequestID = "r1"}))});
  // The transaction id of the call is combined with the attached context, so "txn" stands beside
  // "s1" and "r1".
  log->Info("txn", "m");
  // A context given in the call replaces the attached one as a whole: SiteId and RequestId are
  // gone from the record. The attached datum stays, and the code is put before the message.
  log->ErrorC(logger::Context::WithRequest({.TransactionID = "ctx-txn"}), "Code", "e");
  const std::string written = Written();
  EXPECT_THAT(written, HasSubstr(R"("Message":"m","attempt":3},)"));
  EXPECT_THAT(written,
              HasSubstr(R"("Resource":{"CorrelationId":"txn","SiteId":"s1","RequestId":"r1"}})"));
  EXPECT_THAT(written, HasSubstr(R"("Type":"ERROR","Message":"Code e","attempt":3},)"));
  EXPECT_THAT(written, HasSubstr(R"("Resource":{"CorrelationId":"ctx-txn"}})"));
}

TEST_F(JSONLoggerTest, EventsGoAtInfoWithTheirOwnTypeAndTheCurrentTime) {
  logger::entity::Event event;
  // A day off the clock, so the date in the record tells which was used: 9 December is the clock,
  // 8 December would be the event. The spaces around AUDIT check that the type is trimmed.
  event.Date = kTime - 24h;
  event.LogLevel = " AUDIT ";
  event.Message = "installed";
  JSONLogger()->LogEvent(logger::Context::WithRequest({.TransactionID = "t1"}), event);
  EXPECT_THAT(Written(), HasSubstr(R"("Event":{"Date":"2025-12-09T12:08:15.123456789Z",)"
                                   R"("Type":"AUDIT","Message":"installed"},)"));

  logger::Update([&] {
    Config config = TextConfig(logger::WARN);
    config.LogFormat = "JSON";
    config.Destination = logger::FILE;
    config.FileName = (folder_ / "warn.log").string();
    return config;
  }());
  // Events count as INFO, so a WARN logger drops this one. That no file appears also shows that it
  // is not made before a record needs it.
  logger::GetViaName(name_).value()->LogEvent({}, event);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "warn.log"));  // below the writer's threshold
}

TEST_F(LoggerTest, EventsInTheTextFormIgnoreTheLevel) {
  auto [log, stream] = TextLogger(TextConfig(logger::OFF));
  logger::entity::Event event;
  event.Date = kTime - 24h;  // the text form keeps the event's own date
  event.LogLevel = "AUDIT";
  event.Message = "a<b";
  const int line = __LINE__ + 1;
  log->LogEvent(logger::Context::WithRequest({.TransactionID = "t1"}), event);
  EXPECT_EQ(stream->text,
            fmt::format("{} {}:{}: AUDIT {{\"Event\":{{\"Date\":\"2025-12-08T12:08:15.123456789Z\","
                        "\"Type\":\"AUDIT\",\"Message\":\"a\\u003cb\"}},"
                        "\"Resource\":{{\"CorrelationID\":\"t1\"}}}}\n",
                        kPrefix, kThisFile, line));
}

}  // namespace
