// The install prerequisites on stand-in machines with the stand-in legacy
// agent and the package server publishing the MD5 of each edition.

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "support/package_server.hpp"
#include "unit/plugin/brevikmanager/manager_fixture.hpp"

namespace fendrel::test {
namespace {

constexpr char kDesktopMD5[] = "0f343b0931126a20f133d67c2b018a3b";
constexpr char kServerMD5[] = "9a0364b9e99bb480dd25e1f0284c8555";
constexpr int kNotFound = 404;  // HTTP's Not Found

// Publishes both MD5s before a test begins and points the configuration at them. A test changes
// what is published by rewriting the file in files_, or by giving config_ another URL.
class Prerequisites : public ManagerTest {
 protected:
  Prerequisites() {
    WriteText(files_ / "yupa.md5", kDesktopMD5);
    WriteText(files_ / "wira.md5", kServerMD5);
    config_.BrevikSetupYUPAMD5URL = server_.Url("/files/yupa.md5");
    config_.BrevikSetupWIRAMD5URL = server_.Url("/files/wira.md5");
  }

  std::filesystem::path files_ = machine_.folder();
  // Declared after files_ because it is constructed from it, and members are initialised in order
  // of declaration. Both are ready when the constructor's body asks for the URLs.
  PackageServer server_{files_};
};

// Each row sets up a machine and a record, asks for one decision and compares its edition, skip
// flag, error text and waits. Fields a row leaves out keep the defaults below.
TEST_F(Prerequisites, TheDecisionFollowsTheMachineAndTheRecordedPackage) {
  // A row's machine, unless it says otherwise: the desktop controller installed
  // and running, the uninstalled flag clear, the desktop MD5 published.
  struct Row {
    const char* name;
    const char* controller = "PEXOYUPACTL";  // the installed service; nullptr: none
    bool running = true;
    bool uninstalledFlag = false;
    model::StatusConfig status;
    const char* published = kDesktopMD5;  // the desktop MD5 file's content
    int statusCode = 0;  // the status the server answers its fetch with instead; 0: none
    // What the decision should be.
    std::string agentType;
    bool skip = false;
    // Not a sign of failure alone: the adopted agent's row expects skip to be true together with a
    // text.
    std::string error;  // the error's text; empty: none
    std::vector<long> waits;
  };
  // The desktop MD5's URL, answered with statusCode when it is not 0.
  const auto desktopMD5Url = [this](int statusCode) {
    // With 0 the plain file is served; with 404 the URL ends in "?status=404". The error row
    // builds its expected text from this same function, because the server's address is only known
    // at run time.
    return server_.Url(statusCode == 0 ? std::string("/files/yupa.md5")
                                       : "/files/yupa.md5?status=" + std::to_string(statusCode));
  };
  // Three looks for the desktop controller and three for the server one, with a wait of 5000 for
  // each. A server controller found on its first look therefore costs 3 + 1 = 4 waits, as its row
  // below expects. The waits are recorded but scaled to 0, so the test does not sleep through
  // them.
  const std::vector<long> sixProbes(6, 5000);
  const std::vector<long> oneProbe{5000};
  // The MD5s are compared as they stand: the row whose published text has a line break after the
  // 32 digits holds 33 characters, which differ from the recorded 32, so the agent is installed
  // again. Equal MD5s lead to a skip only when the record also says installed and no switch of
  // edition is pending.
  const Row rows[] = {
      {.name = "IsUninstalled: nothing probed",
       .uninstalledFlag = true,
       .agentType = "",
       .skip = false,
       .error = "IsUnistalledFlag is true. Skipping Downloading 1.0 ",
       .waits = {}},
      {.name = "no controller",
       .controller = nullptr,
       .agentType = "",
       .skip = false,
       .waits = sixProbes},
      {.name = "a stopped controller counts as absent",
       .running = false,
       .agentType = "",
       .skip = false,
       .waits = sixProbes},
      {.name = "a pending switch of edition installs even with equal MD5s",
       .status = {.CurrentMD5Value = kDesktopMD5,
                  .SetupType = "WIRA",
                  .IsVOVARUInstalled = true,
                  .EnabledSetupType = "YUPA"},
       .agentType = "YUPA",
       .skip = false,
       .waits = oneProbe},
      {.name = "nothing recorded: the running agent is adopted",
       .status = {.SetupType = "YUPA"},
       .agentType = "YUPA",
       .skip = true,
       .error = "Found 1.0 installed. Skipping Installation",
       .waits = oneProbe},
      {.name = "the same MD5, installed",
       .status = {.CurrentMD5Value = kDesktopMD5, .SetupType = "YUPA", .IsVOVARUInstalled = true},
       .agentType = "YUPA",
       .skip = true,
       .waits = oneProbe},
      {.name = "the same MD5, not installed",
       .status = {.CurrentMD5Value = kDesktopMD5, .SetupType = "YUPA", .IsVOVARUInstalled = false},
       .agentType = "YUPA",
       .skip = false,
       .waits = oneProbe},
      {.name = "a published MD5 ending in a line break is another package",
       .status = {.CurrentMD5Value = kDesktopMD5, .SetupType = "YUPA", .IsVOVARUInstalled = true},
       .published = "0f343b0931126a20f133d67c2b018a3b\n",
       .agentType = "YUPA",
       .skip = false,
       .waits = oneProbe},
      {.name = "a lower-case wanted edition is no switch",
       .status = {.CurrentMD5Value = kDesktopMD5,
                  .SetupType = "YUPA",
                  .IsVOVARUInstalled = true,
                  .EnabledSetupType = "wira"},
       .agentType = "YUPA",
       .skip = true,
       .waits = oneProbe},
      {.name = "the server controller after three looks for the desktop one",
       .controller = "PEXOWIRACTL",
       .status = {.CurrentMD5Value = kServerMD5, .SetupType = "WIRA", .IsVOVARUInstalled = true},
       .agentType = "WIRA",
       .skip = true,
       .waits = {5000, 5000, 5000, 5000}},
      {.name = "the MD5 cannot be fetched",
       .status = {.CurrentMD5Value = kDesktopMD5, .SetupType = "YUPA", .IsVOVARUInstalled = true},
       .statusCode = kNotFound,
       .agentType = "YUPA",
       .skip = false,
       .error = "GetZIPMD5. zipMD5:  Error: Failed to get correct response from url: " +
                desktopMD5Url(kNotFound) + " statusCode :" + std::to_string(kNotFound) + " ",
       .waits = oneProbe},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh machine for each row, or a controller installed by an earlier row would still be
    // found and its waits would be counted again. The MD5 files lie outside the machine's root:
    // wira.md5 is written only by the constructor, and a later row still needs it.
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    if (row.controller != nullptr) {
      InstallService(
          machine_, row.controller,
          row.running ? platform::ServiceState::kRunning : platform::ServiceState::kStopped);
    }
    config_.IsUninstalled = row.uninstalledFlag;
    config_.BrevikSetupYUPAMD5URL = desktopMD5Url(row.statusCode);
    // Written in every row, since one row publishes a different text and the next must not inherit
    // it.
    WriteText(files_ / "yupa.md5", row.published);
    status_ = row.status;

    const auto decision = Manager().CheckPrerequisitesToInstallBrevikForWindows("txn-p", nullptr);
    EXPECT_EQ(decision.agentType, row.agentType);
    EXPECT_EQ(decision.skip, row.skip);
    // An absent error is compared as an empty text, so rows that expect none leave the field out.
    EXPECT_EQ(decision.error ? decision.error->Text() : "", row.error);
    EXPECT_EQ(Waits(), row.waits);
  }
}

// With only the edition recorded, a running controller is taken over: the published MD5 becomes
// the recorded one and the installed flag is set, in memory and on disk. The fixture wrote "{}" to
// the status file, so the values read back can only come from this call.
TEST_F(Prerequisites, AnAdoptedAgentIsRecordedInTheStatusFileStartUpRead) {
  InstallService(machine_, "PEXOYUPACTL", platform::ServiceState::kRunning);
  status_.SetupType = "YUPA";
  const auto decision = Manager().CheckPrerequisitesToInstallBrevikForWindows("txn-p", nullptr);
  ASSERT_TRUE(decision.skip);
  EXPECT_EQ(status_.CurrentMD5Value, kDesktopMD5);
  EXPECT_TRUE(status_.IsVOVARUInstalled);
  const auto written = StatusFile();
  EXPECT_EQ(written["CurrentMD5Value"], kDesktopMD5);
  EXPECT_EQ(written["IsVOVARUInstalled"], true);
  // Nothing went to the folder the working directory would have named.
  EXPECT_FALSE(std::filesystem::exists("../plugin/fendrel/fendrel_agent_plugin_status.json"));
}

TEST_F(Prerequisites, AStatusFileNotWrittenFailsWithItsTextTheLogWithItsStack) {
  InstallService(machine_, "PEXOYUPACTL", platform::ServiceState::kRunning);
  // For the second row, which has no recorded type: the edition is read from here, and recording
  // it is the write that fails. In the first row the edition is known, and the failing write is
  // that of the adopted package.
  WriteText(TalvoraFolder() / "legacysetup" / "PexoMobile.ini",
            "[MACHINE_INFO]\r\nAgentType=YUPA\r\n");
  // No folder for the status file: the writer's coded error, which records
  // where it was made.
  std::filesystem::remove_all(statusPath_.parent_path());
  const std::string expected =
      "Error in updating config file ErrJSONFileCreateError: create a "
      "temporary file beside " +
      statusPath_.string() + ": No such file or directory";
  struct Row {
    const char* name;
    std::string setupType;  // recorded; none: the set-up settings decide, and are recorded
  };
  for (const Row& row : {Row{"the adopted agent's package", "YUPA"}, Row{"the setup type", ""}}) {
    SCOPED_TRACE(row.name);
    // The call can change the record in memory even though the file is not written, so each row
    // starts from an empty one. The log is cleared too, or the second row could match the first
    // row's entry.
    status_ = {};
    status_.SetupType = row.setupType;
    lines_->text.clear();
    const auto decision = Manager().CheckPrerequisitesToInstallBrevikForWindows("txn-w", nullptr);
    ASSERT_TRUE(decision.error.has_value());
    // The host gets what went wrong, not where in the code.
    const std::string text = decision.error->Text();
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // The stack in the log starts with a line break and two tabs, so a text with neither character
    // carries no stack.
    EXPECT_EQ(text.find_first_of("\t\n"), std::string::npos) << text;
    // The log keeps the call stack.
    const auto logged = lines_->text.find(
        "FailedToUpdateConfig Error in updating config file ErrJSONFileCreateError\n\t\t");
    EXPECT_NE(logged, std::string::npos) << lines_->text;
  }
}

// Covers the order of the sources: a recorded edition first, then AgentType in the set-up
// settings, then the kind of operating system. Where it matters, the system is set to disagree
// with the expected answer: the lower-case record is tried on a server, which alone would give
// WIRA, yet the settings make it YUPA.
TEST_F(Prerequisites, TheSetupTypeComesFromTheRecordTheSetUpSettingsOrTheSystem) {
  struct Row {
    const char* name;
    std::string recorded;
    std::optional<std::string> settings;  // the set-up PexoMobile.ini; none: missing
    bool server;
    std::string setupType;
    // "Server" is no edition code, yet it is given the server edition's MD5, on a workstation too.
    std::string md5;  // the MD5 GetZIPMD5 fetches for it
  };
  const Row rows[] = {
      {"recorded", "WIRA", std::nullopt, false, "WIRA", kServerMD5},
      {"a lower-case record is no edition", "yupa", "[MACHINE_INFO]\r\nAgentType=YUPA\r\n", true,
       "YUPA", kDesktopMD5},
      {"a word that is no edition code is kept", "", "[MACHINE_INFO]\r\nAgentType=Server\r\n",
       false, "Server", kServerMD5},
      {"no AgentType on a server", "", "[MACHINE_INFO]\r\nRegisterID=\r\n", true, "WIRA",
       kServerMD5},
      {"no set-up settings on a workstation", "", std::nullopt, false, "YUPA", kDesktopMD5},
  };
  const auto settings = TalvoraFolder() / "legacysetup" / "PexoMobile.ini";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MachineTool({"os", row.server ? "server" : "workstation"});
    // Clears the previous row's file; removing one that does not exist is no error.
    std::filesystem::remove(settings);
    if (row.settings) WriteText(settings, *row.settings);
    status_ = {};
    status_.SetupType = row.recorded;
    WriteText(statusPath_, "{}");

    const auto identity = Manager().GetZIPMD5("txn-s", nullptr);
    // The text after << is evaluated only when the check fails, that is, when there is an error to
    // dereference.
    EXPECT_FALSE(identity.error.has_value()) << identity.error->Text();
    EXPECT_EQ(identity.setupType, row.setupType);
    EXPECT_EQ(identity.md5, row.md5);
    // A decided type is recorded; a recorded one is not written again.
    EXPECT_EQ(StatusFile().value("SetupType", ""),
              row.recorded == row.setupType ? "" : row.setupType);
  }
}

// Whatever goes wrong with the fetch, the MD5 comes back empty while the edition, settled from the
// record, is still returned.
TEST_F(Prerequisites, GetZIPMD5Failures) {
  status_.SetupType = "YUPA";
  struct Row {
    const char* name;
    std::string url;
    std::string error;
  };
  const std::string notFound = server_.Url("/files/missing.md5");
  const Row rows[] = {
      {"no URL", "", "MD5 file URL is blank"},
      {"a server status", notFound,
       "Failed to get correct response from url: " + notFound + " statusCode :404 "},
      {"no server", "http://127.0.0.1:9/yupa.md5",
       "Failed to get response from url: http://127.0.0.1:9/yupa.md5 error :"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.BrevikSetupYUPAMD5URL = row.url;
    const auto identity = Manager().GetZIPMD5("txn-z", nullptr);
    ASSERT_TRUE(identity.error.has_value());
    // Only the beginning is compared, because the connection error ends with a text from the HTTP
    // client that the test does not fix.
    EXPECT_TRUE(identity.error->Text().starts_with(row.error)) << identity.error->Text();
    EXPECT_EQ(identity.md5, "");
    EXPECT_EQ(identity.setupType, "YUPA");
  }
  // A body too large to keep whole is no digest.
  WriteText(files_ / "huge.md5", std::string(http::kMaxBodyInMemory + 1, 'a'));
  // The file is one byte over the limit, the smallest body that is refused.
  config_.BrevikSetupYUPAMD5URL = server_.Url("/files/huge.md5");
  const auto identity = Manager().GetZIPMD5("txn-z", nullptr);
  ASSERT_TRUE(identity.error.has_value());
  EXPECT_TRUE(identity.error->Text().starts_with("Failed to Read Data of ZIP MD5 file: "));
  EXPECT_EQ(identity.md5, "");
}

// The settings file and its backup each serve as the source for the other, and the legacy agent's
// own file is used when both are missing. Contents are compared rather than mere existence, which
// shows where each copy came from.
TEST_F(Prerequisites, TheSetUpSettingsFileAndItsBackupAreMadeFromWhatExists) {
  const auto setup = TalvoraFolder() / "BrevikSetup";
  const auto settings = setup / "PexoMobile.ini";
  const auto backup = setup / "PexoMobile.ini.backup";
  InstallAgent("YUPA");
  const std::string legacy = ReadFile(LegacyFolder() / "PexoMobile.ini");
  struct Row {
    const char* name;
    std::optional<std::string> settings, backup;
    std::string expectSettings, expectBackup;
  };
  const Row rows[] = {
      {"neither: both from the legacy folder", std::nullopt, std::nullopt, legacy, legacy},
      {"only the backup: the settings from it", std::nullopt, "backup", "backup", "backup"},
      {"only the settings: the backup from them", "settings", std::nullopt, "settings", "settings"},
      {"both: nothing overwritten", "settings", "backup", "settings", "backup"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(setup);
    // In the first row the set-up folder is missing altogether, so the call has to create it
    // before it can copy.
    if (row.settings || row.backup) std::filesystem::create_directories(setup);
    if (row.settings) WriteText(settings, *row.settings);
    if (row.backup) WriteText(backup, *row.backup);
    ASSERT_TRUE(Manager().AssertLegacyConfigFile().has_value());
    EXPECT_EQ(ReadFile(settings), row.expectSettings);
    EXPECT_EQ(ReadFile(backup), row.expectBackup);
    // The legacy file must be copied, not moved, and never written back to.
    EXPECT_EQ(ReadFile(LegacyFolder() / "PexoMobile.ini"), legacy);
  }
}

// Two different failures in turn: first the Talvora folder is known but there is no file to copy,
// then the service is deleted and no folder can be found to copy into.
TEST_F(Prerequisites, TheSetUpSettingsFileFailsWithoutASource) {
  // No legacy agent: nothing to copy.
  auto copied = Manager().AssertLegacyConfigFile();
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().Text().starts_with(
      "Unable to copy PEXOMobile ini, source path is C:\\Program Files "
      "(x86)\\VOVARU\\PexoMobile.ini, "
      "destination path is C:\\Program Files (x86)\\Talvora\\BrevikSetup\\PexoMobile.ini, error "
      "is "))
      << copied.error().Text();
  // No Talvora host agent.
  MachineTool({"svc", "delete", "Talvora"});
  copied = Manager().AssertLegacyConfigFile();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Text(), "No Talvora installation detected, exiting");
}

// Cleaning up empties two places under the Talvora folder: the set-up folder goes with all it
// holds, while the temp folder loses its installer and keeps unrelated files. The second half
// checks the guard against a set-up folder that resolves to the Talvora folder itself.
TEST_F(Prerequisites, CleanUpRemovesTheSetUpFolderAndInstallersButNeverTheTalvoraFolder) {
  config_.DeleteLegacySetup = true;
  config_.TempLocation = "temp";
  const auto setup = TalvoraFolder() / "BrevikSetup";
  std::filesystem::create_directories(setup / "sub");
  WriteText(setup / "sub" / "VOVARU.zip", "zip");
  std::filesystem::create_directories(TalvoraFolder() / "temp");
  WriteText(TalvoraFolder() / "temp" / "YUPASetup.exe", "setup");
  WriteText(TalvoraFolder() / "temp" / "keep.txt", "keep");
  Manager().DeleteSetupFolder();
  EXPECT_FALSE(std::filesystem::exists(setup));
  EXPECT_FALSE(std::filesystem::exists(TalvoraFolder() / "temp" / "YUPASetup.exe"));
  EXPECT_TRUE(std::filesystem::exists(TalvoraFolder() / "temp" / "keep.txt"));

  // An empty or climbing set-up folder names the host agent's own folder.
  for (const char* folder : {"", "..\\Talvora", "."}) {
    SCOPED_TRACE(folder);
    config_.BrevikSetupDir = folder;
    Manager().DeleteSetupFolder();
    // The file kept by the first clean-up stands for the whole folder: it would be gone had the
    // folder been removed.
    EXPECT_TRUE(std::filesystem::exists(TalvoraFolder() / "temp" / "keep.txt"));
  }
  // One refusal for each of the three names. The log is not cleared in between, so the count also
  // shows that the first, valid clean-up was not refused.
  EXPECT_EQ(Lines("Failed to remove installer file: C:\\Program Files (x86)\\Talvora err: the "
                  "set-up folder is not inside")
                .size(),
            3u);
}

}  // namespace
}  // namespace fendrel::test
