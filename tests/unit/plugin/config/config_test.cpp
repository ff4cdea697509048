/*
 * Drives the readers and updaters of the plugin's JSON files against real files in a scratch
 * folder. A reader parses a file into a process-wide record and returns a pointer to it, or an
 * error; an updater changes the record it is given and rewrites the whole file. Because the
 * records outlive a call, the fixture resets them before each test, and tests that need values to
 * come from the file reset them again. The log goes to memory, so that its lines can be compared
 * as text.
 */
#include "plugin/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/logger/logger.hpp"
#include "support/files.hpp"
#include "support/memory_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = fendrel::config;
namespace logger = fendrel::logger;
using fendrel::model::PluginConfig;
using fendrel::test::MemoryStream;
using fendrel::test::PlantTemporaryLinks;
using fendrel::test::ReadFile;
using fendrel::test::WriteText;
using testing::HasSubstr;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    config::ResetRecords();
    folder_ = fendrel::test::ScratchFolder("config_test");
    // The process logger at DEBUG, its text lines kept in memory.
    logger::Config debug;
    // The readers' notes of success are DEBUG lines, so a higher level would lose what the log
    // tests look for.
    debug.LogLevel = logger::DEBUG;
    debug.Destination = logger::DISCARD;
    log_ = std::make_shared<MemoryStream>();
    // Update returns the process logger it has just set up. Giving it the memory stream has to
    // come after that, and catches the readers' lines although no log is passed to them.
    logger::Update(debug).log->SetWriter(log_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path File(std::string_view name, std::string_view text) {
    const fs::path path = folder_ / name;
    WriteText(path, text);
    return path;
  }

  fs::path folder_;
  std::shared_ptr<MemoryStream> log_;
};

// Keys match whatever their letter case, and the last of several wins: TempLocation a,
// templocation b, TempLocation c gives c. A null leaves TempLocation at its earlier value but puts
// logLevel at INFO, as do a number and an unknown word. Text after the closing brace is ignored.
// An integer must be written as one: 1e5 is refused, though it is worth 100000.
TEST_F(ConfigTest, ConfigurationTexts) {
  using Check = std::function<void(const PluginConfig&)>;
  // Not a literal, so the cases hold whatever the default is; an absent key, an empty one and a
  // file of null all lead to it.
  const std::string defaultKey = fendrel::model::DefaultRegistrationTokenKey();
  const struct {
    std::string text;
    Check check;          // for a text that loads
    std::string failure;  // for one that does not
  } cases[] = {
      {R"({"LOGLEVEL": "debug"})", [](auto& c) { EXPECT_EQ(c.logLevel, logger::DEBUG); }},
      {R"({"logLevel": 5})", [](auto& c) { EXPECT_EQ(c.logLevel, logger::INFO); }},
      {R"({"logLevel": "verbose"})", [](auto& c) { EXPECT_EQ(c.logLevel, logger::INFO); }},
      {R"({"logLevel": "warn", "logLevel": null})",
       [](auto& c) { EXPECT_EQ(c.logLevel, logger::INFO); }},
      {R"({"ValidateSslCertificate": true})",
       [](auto& c) { EXPECT_TRUE(c.ValidateSSLCertificate); }},
      {R"({"LegacyServices": "x"})", {}, R"("LegacyServices": expected a list of text)"},
      {R"({"LegacyServices": ["VOVARUService", "PEXOPasswordVault"]})",
       [](auto& c) {
         EXPECT_EQ(c.LegacyServices,
                   (std::vector<std::string>{"VOVARUService", "PEXOPasswordVault"}));
       }},
      {R"({"maxLogFileSizeInMB": 18446744073709551616})",
       {},
       R"("maxLogFileSizeInMB": expected a 64-bit integer)"},
      {R"({"maxLogFileSizeInMB": 9223372036854775807, "oldLogFileToKeep": -1})",
       [](auto& c) {
         // The largest signed 64-bit value still loads, while 18446744073709551616, which is 2 to
         // the power of 64, is refused in the case before. Minus one passes through unchanged.
         EXPECT_EQ(c.maxLogFileSizeInMB, 9223372036854775807);
         EXPECT_EQ(c.oldLogFileToKeep, -1);
       }},
      {R"({"oldLogFileToKeep": 2.5})", {}, R"("oldLogFileToKeep": expected a 32-bit integer)"},
      {R"({})", [](auto& c) { EXPECT_EQ(c.MaxPackageEntries, 100000); }},
      {R"({"MaxPackageEntries": 250000})", [](auto& c) { EXPECT_EQ(c.MaxPackageEntries, 250000); }},
      {R"({"MaxPackageEntries": 1e5})", {}, R"("MaxPackageEntries": expected a 64-bit integer)"},
      {R"({"MaxPackageEntries": "100000"})",
       {},
       R"("MaxPackageEntries": expected a 64-bit integer)"},
      {R"({})", [](auto& c) { EXPECT_FALSE(c.DeltaDownloads); }},
      {R"({"deltadownloads": true})", [](auto& c) { EXPECT_TRUE(c.DeltaDownloads); }},
      {R"({"DeltaDownloads": "true"})", {}, R"("DeltaDownloads": expected true or false)"},
      {R"({"TempLocation": "a", "TempLocation": null})",
       [](auto& c) { EXPECT_EQ(c.TempLocation, "a"); }},
      {R"({"TempLocation": "a", "templocation": "b", "TempLocation": "c"})",
       [](auto& c) { EXPECT_EQ(c.TempLocation, "c"); }},
      {R"({"TempLocation": "a"} trailing garbage)",
       [](auto& c) { EXPECT_EQ(c.TempLocation, "a"); }},
      {R"({"IsUninstalled": true})",
       [](auto& c) {
         EXPECT_TRUE(c.IsUninstalled);
         EXPECT_EQ(c.pluginPath.installBrevik, "");  // no conventional default
         EXPECT_FALSE(c.WebClientConfig.has_value());
       }},
      {R"({"pluginPath": {"installBrevik": "/fendrel/installBrevik", "moveAgent": "/m"}})",
       [](auto& c) {
         EXPECT_EQ(c.pluginPath.installBrevik, "/fendrel/installBrevik");
         EXPECT_EQ(c.pluginPath.moveAgent, "/m");
         EXPECT_EQ(c.pluginPath.uninstallBrevik, "");
       }},
      {R"({"WebClientConfig": {"TimeoutMinute": 2, "ProxySetting": {"IP": "10.1.1.1", "Port": 3128},
                               "TracingConfig": {"Enabled": true, "Type": "xray"}}})",
       [](auto& c) {
         // An ASSERT in a lambda returns from the lambda alone, but that is enough to keep the
         // lines below from reading an empty optional.
         ASSERT_TRUE(c.WebClientConfig.has_value());
         EXPECT_EQ(c.WebClientConfig->TimeoutMinute, 2);
         EXPECT_EQ(c.WebClientConfig->ProxySetting.IP, "10.1.1.1");
         EXPECT_EQ(c.WebClientConfig->ProxySetting.Port, 3128);
         ASSERT_TRUE(c.WebClientConfig->TracingConfig.has_value());
         EXPECT_TRUE(c.WebClientConfig->TracingConfig->Enabled);
       }},
      {R"({"WebClientConfig": {"ProxySetting": {"Port": "3128"}}})",
       {},
       R"("WebClientConfig.ProxySetting.Port": expected a 32-bit integer)"},
      {R"({})", [&](auto& c) { EXPECT_EQ(c.RegistrationTokenKey, defaultKey); }},
      {R"({"RegistrationTokenKey": ""})",
       [&](auto& c) { EXPECT_EQ(c.RegistrationTokenKey, defaultKey); }},
      {R"({"RegistrationTokenKey": "0123456789abcdef0123456789abcdef"})",
       [](auto& c) { EXPECT_EQ(c.RegistrationTokenKey, "0123456789abcdef0123456789abcdef"); }},
      {R"(null)", [&](auto& c) { EXPECT_EQ(c.RegistrationTokenKey, defaultKey); }},
      {R"(["not", "an", "object"])", {}, "expected an object"},
      {"", {}, "invalid JSON"},
  };
  for (const auto& c : cases) {
    // Without this a case would start with the values of the one before, and neither the defaults
    // nor an untouched record could be told from leftovers.
    config::ResetRecords();
    const fs::path path = File("fendrel_agent_plugin_cfg.json", c.text);
    auto loaded = config::ReadConfigFromJSON(path.string());
    if (c.check) {
      ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error().Text();
      // The result is the address of the shared record, not a copy, so a later read changes what
      // the caller holds.
      EXPECT_EQ(*loaded, &config::Records().config);
      c.check(**loaded);
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.text;
      EXPECT_THAT(loaded.error().Text(), HasSubstr(c.failure)) << c.text;
      // A successful load fills in at least the default key, so an empty key here shows that the
      // failed one wrote nothing to it.
      EXPECT_EQ(config::Records().config.RegistrationTokenKey, "") << "record left untouched";
    }
  }
}

TEST_F(ConfigTest, ReadersLogWhatTheyRead) {
  const auto config = File("cfg.json", R"({"TempLocation": "t"})").string();
  const auto status = File("status.json", R"({"SetupType": "YUPA"})").string();
  const auto moveSite = File("move.json", "null").string();
  // The local named config doesn't hide the namespace: before :: the compiler looks for namespaces
  // and types, not variables.
  ASSERT_TRUE(config::ReadConfigFromJSON(config).has_value());
  ASSERT_TRUE(config::ReadConfigFromStatusFile(status).has_value());
  ASSERT_TRUE(config::ReadMoveSiteFromJSON(moveSite).has_value());
  for (const std::string& line : {
           "DEBUG  Looking for JSON config file (" + config + ")\n",
           "DEBUG  Configuration has been read from JSON (" + config + ") successfully\n",
           "DEBUG  Looking for Status JSON config file (" + status + ")\n",
           "DEBUG  Reading configuration from Status JSON " + status + " successfully\n",
           "DEBUG  Looking for JSON config file (" + moveSite + ")\n",
           "DEBUG  Configuration has been read from JSON (" + moveSite + ") successfully\n",
       }) {
    EXPECT_THAT(log_->text, HasSubstr(line));
  }
}

TEST_F(ConfigTest, ReadFailuresAreLoggedWithTheirCodeAndLeaveTheRecords) {
  // Both records are given a known value first, so that it can be seen to survive the failures
  // below.
  ASSERT_TRUE(config::ReadConfigFromJSON(File("good.json", R"({"TempLocation": "t"})").string()));
  ASSERT_TRUE(
      config::ReadConfigFromStatusFile(File("s.json", R"({"SetupType": "WIRA"})").string()));
  const auto missing = (folder_ / "missing.json").string();
  const std::string reason = "open " + missing + ": No such file or directory";

  EXPECT_FALSE(config::ReadConfigFromJSON(missing).has_value());
  EXPECT_FALSE(config::ReadConfigFromStatusFile(missing).has_value());
  EXPECT_FALSE(config::ReadMoveSiteFromJSON(missing).has_value());
  EXPECT_EQ(config::Records().config.TempLocation, "t");
  EXPECT_EQ(config::Records().status.SetupType, "WIRA");
  const std::string configLine = "ERROR  Unable-To-Parse-Data Reading configuration from JSON (" +
                                 missing + ") failed: " + reason + "\n";
  EXPECT_THAT(log_->text, HasSubstr(configLine));
  EXPECT_THAT(log_->text, HasSubstr("ERROR  Unable-To-Parse-Data Reading configuration from "
                                    "Status JSON " +
                                    missing + " failed: " + reason + "\n"));
  // The move-site reader logs the configuration reader's line.
  const auto first = log_->text.find(configLine);
  EXPECT_NE(log_->text.find(configLine, first + 1), std::string::npos);
}

// Exactly what the writer produces: three spaces of indent, a fixed order of keys, empty values
// kept and a newline at the end. The tests below compare whole files with it, byte for byte.
constexpr std::string_view kStatus =
    "{\n"
    "   \"CurrentMD5Value\": \"9e107d9d372bb6826bd81d3542a419d6\",\n"
    "   \"SetupType\": \"YUPA\",\n"
    "   \"IsVOVARUInstalled\": true,\n"
    "   \"EnabledSetupType\": \"\"\n"
    "}\n";

TEST_F(ConfigTest, StatusFileRoundTripsByteForByte) {
  const fs::path path = File("fendrel_agent_plugin_status.json", kStatus);
  auto status = config::ReadConfigFromStatusFile(path.string());
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, &config::Records().status);
  EXPECT_EQ((*status)->CurrentMD5Value, "9e107d9d372bb6826bd81d3542a419d6");
  // The flag is already true, so the update changes no value but still rewrites the file, which
  // must come out the same.
  ASSERT_TRUE(config::UpdateIsInstalled(*status, path.string(), true).has_value());
  EXPECT_EQ(ReadFile(path), kStatus);
}

TEST_F(ConfigTest, UpdateSetupTypeRewritesTheWholeFile) {
  const fs::path path = File("fendrel_agent_plugin_status.json", kStatus);
  auto* status = config::ReadConfigFromStatusFile(path.string()).value();
  ASSERT_TRUE(config::UpdateSetupType(status, path.string(), "WIRA").has_value());
  std::string expected(kStatus);
  expected.replace(expected.find("YUPA"), 4, "WIRA");
  EXPECT_EQ(ReadFile(path), expected);
  ASSERT_TRUE(config::UpdateCurrentMd5Value(status, path.string(), "a&b<c>").has_value());
  EXPECT_THAT(ReadFile(path), HasSubstr(R"("CurrentMD5Value": "a\u0026b\u003cc\u003e",)"));
  // Empties the record, so that the value compared below can have come from the file alone.
  config::ResetRecords();
  EXPECT_EQ(config::ReadConfigFromStatusFile(path.string()).value()->CurrentMD5Value, "a&b<c>");
}

TEST_F(ConfigTest, QuotedFlagInTheStatusFileFails) {
  const fs::path path = File("status.json", R"({"IsVOVARUInstalled": "true"})");
  auto status = config::ReadConfigFromStatusFile(path.string());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(), HasSubstr(R"("IsVOVARUInstalled": expected true or false)"));
  EXPECT_THAT(log_->text, HasSubstr("ERROR  Unable-To-Parse-Data Reading configuration from "
                                    "Status JSON " +
                                    path.string() + " failed: json: cannot read string"));
}

// The record is changed before the file is written and isn't put back when the write fails, so
// memory holds WIRA while the file still says YUPA. A caller that goes on after the error works
// with the new value until the file is read again.
TEST_F(ConfigTest, FailedWriteLeavesTheOldFileAndKeepsTheNewValue) {
  const fs::path path = File("fendrel_agent_plugin_status.json", kStatus);
  auto* status = config::ReadConfigFromStatusFile(path.string()).value();
  PlantTemporaryLinks(path, folder_ / "elsewhere");  // blocks the write
  auto written = config::UpdateSetupType(status, path.string(), "WIRA");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "ErrJSONFileCreateError");
  EXPECT_EQ(status->SetupType, "WIRA");
  EXPECT_EQ(ReadFile(path), kStatus);
}

// Follows the move-site record through its states. Unlike the other two it may be absent, which is
// why null is a valid result here and a caller has to test the pointer before using it.
TEST_F(ConfigTest, MoveSiteFile) {
  // A file holding null: no record, no error.
  const fs::path path = File("fendrel_agent_plugin_move_site.json", "null\n");
  auto loaded = config::ReadMoveSiteFromJSON(path.string());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, nullptr);
  EXPECT_FALSE(config::Records().moveSite.has_value());

  // An absent record is written as null.
  ASSERT_TRUE(config::UpdateMoveSiteToConfig(nullptr, path.string(), "site-1", true).has_value());
  EXPECT_EQ(ReadFile(path), "null\n");

  // Round trip.
  fendrel::model::MoveSiteConfig record;
  ASSERT_TRUE(config::UpdateMoveSiteToConfig(&record, path.string(), "site-2", true).has_value());
  EXPECT_EQ(ReadFile(path),
            "{\n   \"IsMoveSiteInitiated\": true,\n   \"MoveToSite\": \"site-2\"\n}\n");
  loaded = config::ReadMoveSiteFromJSON(path.string());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->MoveToSite, "site-2");
  EXPECT_TRUE((*loaded)->IsMoveSiteInitiated);

  // A missing file: an error, and the record is absent again.
  loaded = config::ReadMoveSiteFromJSON((folder_ / "missing.json").string());
  ASSERT_FALSE(loaded.has_value());
  // The record read just before is dropped, whereas a failed read leaves the configuration and
  // status records as they were.
  EXPECT_FALSE(config::Records().moveSite.has_value());
}

}  // namespace
