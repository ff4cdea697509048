// The install route through the real binary, on stand-in machines laid out as
// the host agent leaves them, with the package server publishing the
// stand-in legacy agent's packages of both editions.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/install_fixture.hpp"
#include "support/token.hpp"

namespace fendrel::test {
namespace {

// With no agent, nothing in the status and no edition in the request, the plug-in settles on YUPA
// although WIRA is published too. The answer carries no oldMD5 because no earlier package was on
// record.
TEST_F(Install, AFreshMachineGetsTheAgentOfItsEdition) {
  const std::string md5 = ReadFile(packages_ / "yupa" / "VOVARU.md5");
  const auto outcome = Ask();
  const auto body = Body(outcome.output);
  EXPECT_EQ(body["action"], "install");
  EXPECT_EQ(body["actionStatus"], "success") << outcome.output;
  EXPECT_EQ(body["statusDescription"], "Brevik installed successfully");
  EXPECT_EQ(body["currentMD5"], md5);
  EXPECT_FALSE(body.contains("oldMD5"));
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  const auto status = Status();
  EXPECT_EQ(status["CurrentMD5Value"], md5);
  EXPECT_EQ(status["SetupType"], "YUPA");
  EXPECT_EQ(status["IsVOVARUInstalled"], true);
  EXPECT_NE(Log().find("Terminating Utility"), std::string::npos);
}

// Three requests against one machine, told apart by the recorded MD5. With none recorded, the
// first adopts the published value; the second finds the two equal; the third finds version 2's
// MD5 against version 1's and reinstalls.
TEST_F(Install, ARunningAgentIsAdoptedThenKeptThenUpdated) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  const std::string first = ReadFile(packages_ / "yupa" / "VOVARU.md5");
  // Nothing recorded: the running agent counts as the published package.
  auto outcome = Ask();
  EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 204 No Content\r\n")) << outcome.output;
  // The 204 alone would look the same for a request that did nothing, so the status file has to
  // show that the adoption was recorded.
  EXPECT_EQ(Status()["CurrentMD5Value"], first);
  EXPECT_EQ(Status()["IsVOVARUInstalled"], true);
  // The same package again: nothing to do.
  outcome = Ask();
  EXPECT_TRUE(outcome.output.starts_with("HTTP/1.1 204 No Content\r\n")) << outcome.output;
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  // A new package: reinstalled, the old MD5 being the one of the request's start.
  const std::string second = Publish("YUPA", 2);
  outcome = Ask();
  const auto body = Body(outcome.output);
  EXPECT_EQ(body["action"], "reinstall");
  EXPECT_EQ(body["actionStatus"], "success") << outcome.output;
  EXPECT_EQ(body["oldMD5"], first);
  EXPECT_EQ(body["currentMD5"], second);
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  // The update leaves the backup folder in place after it succeeds.
  EXPECT_TRUE(std::filesystem::exists(machine_.Drive("Program Files (x86)/VOVARUBKP")));
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
}

TEST_F(Install, AnEditionSwitchUninstallsThenInstallsTheOtherEdition) {
  InstallAgent("YUPA");
  const std::string yupa = ReadFile(packages_ / "yupa" / "VOVARU.md5");
  // The recorded MD5 equals the published YUPA one, so no update is due. What sets off the
  // reinstall is EnabledSetupType differing from SetupType.
  WriteStatus({{"CurrentMD5Value", yupa},
               {"SetupType", "YUPA"},
               {"IsVOVARUInstalled", true},
               {"EnabledSetupType", "WIRA"}});
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["action"], "reinstall");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(body["currentMD5"], ReadFile(packages_ / "wira" / "VOVARU.md5"));
  EXPECT_EQ(Version(), "WIRA 1\r\n");
  EXPECT_TRUE(Runs("PEXOWIRACTL"));
  EXPECT_FALSE(Runs("PEXOYUPACTL"));
  EXPECT_EQ(Status()["SetupType"], "WIRA");
}

// Each failure must be reported under the action that was under way: uninstall when the removal
// during a switch fails, install when the flag stops the request. Descriptions are compared by
// their beginning, as the rest carries details of the error.
TEST_F(Install, FailuresAreNotificationsOfTheirAction) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string action;
    std::string description;
  };
  // In this order: the flag stays set.
  const Row rows[] = {
      {"an uninstaller that fails during a switch",
       [this] {
         InstallAgent("YUPA");
         WriteStatus(
             {{"CurrentMD5Value", "x"}, {"SetupType", "YUPA"}, {"EnabledSetupType", "WIRA"}});
         MachineTool({"fail", "uninstall.exe", "on"});
       },
       "uninstall",
       "Failed to install Brevik with err: Error occurred while uninstalling Brevik with err: "},
      {"the uninstalled flag",
       [this] { Configure([](auto& config) { config["IsUninstalled"] = true; }); }, "install",
       "Failed to install Brevik with err: IsUnistalledFlag is true. Skipping Downloading 1.0 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Preparation runs here, not when the table is built, so each row's changes land just before
    // its own request. The rows share one machine: what the first sets up is still there for the
    // second.
    row.prepare();
    const auto body = Body(Ask().output);
    EXPECT_EQ(body["action"], row.action);
    EXPECT_EQ(body["actionStatus"], "failure");
    EXPECT_TRUE(body["statusDescription"].get<std::string>().starts_with(row.description))
        << body["statusDescription"];
  }
}

// The side work of a request happens even when there is nothing to install: the agent is adopted
// with a 204, yet the folder is renamed and the settings file is written.
TEST_F(Install, TheRequestMovesTheManagerFolderAsideAndRefreshesTheSetUpSettings) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  std::filesystem::create_directories(Legacy("VOVARU/DM2.0"));
  ASSERT_TRUE(Ask().output.starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(std::filesystem::exists(Legacy("VOVARU/DMbkp")));
  EXPECT_FALSE(std::filesystem::exists(Legacy("VOVARU/DM2.0")));
  // The legacy settings, their identity emptied, lined up.
  const std::string settings = ReadFile(Legacy("Talvora/legacysetup/PexoMobile.ini"));
  // Names are padded to the 12 letters of ComputerName before the equals sign: AgentType, with 9,
  // gets three extra spaces. RegisterID, DCRegId and MachineName must stay present with empty
  // values, while ComputerName keeps its own.
  for (const char* line : {"AgentType    = YUPA\r\n", "RegisterID   = \r\n", "DCRegId      = \r\n",
                           "ComputerName = STANDIN-PC\r\n", "MachineName  = \r\n",
                           "Address = dc.brevik.invalid\r\n"}) {
    EXPECT_NE(settings.find(line), std::string::npos) << line << " in\n" << settings;
  }
  // A second request finds the backup name taken and goes on.
  std::filesystem::create_directories(Legacy("VOVARU/DM2.0"));
  ASSERT_TRUE(Ask().output.starts_with("HTTP/1.1 204"));
  EXPECT_NE(Log().find("Failed to rename corinManager with Path: C:\\PROGRAM FILES "
                       "(X86)\\VOVARU\\DM2.0 and error  "),
            std::string::npos);
}

// A token that cannot be opened does not fail a request by itself, as the next test shows. Its
// error surfaces here because the settings file is missing as well, and the answer then joins both
// errors.
TEST_F(Install, ATokenThatDoesNotOpenOnlyShowsWhenTheSettingsCannotBeMade) {
  // No legacy agent and an empty set-up folder: no settings file to be had.
  Configure([](auto& config) { config["BrevikSetupDir"] = "BrevikSetup"; });
  std::string request = Request("/fendrel/installBrevik", "i2");
  // Ask sends no token, so the request is built by hand. As hexadecimal, abcd is two bytes, too
  // short to hold a nonce; the message counts the four characters of the text and masks them.
  request.insert(request.find("Content-Length"),
                 "Orvanta-Platform-Proxy-Setting: e30=\r\nOrvanta-Platform-Registration-Token: "
                 "abcd\r\n");
  const auto body = Body(Run({}, request).output);
  EXPECT_EQ(body["action"], "install");
  EXPECT_TRUE(body["statusDescription"].get<std::string>().starts_with(
      "Failed to decrypt registration Token with err: Failed to Decrypt RegistrationToken : *** "
      "(4 bytes) with error : ErrCiphertextTooShort  and failed to assert legacy config file: "
      "Unable to copy PEXOMobile ini, "))
      << body["statusDescription"];
  // The token's text must stay out of the log, also when opening it fails.
  EXPECT_EQ(Log().find("abcd"), std::string::npos);
}

TEST_F(Install, AnyTokenLetsTheInstallRun) {
  const std::string key = "QmV7rT2pLx9WcZ4nHs8dKf3Jb6Ya1Ue5";  // the default key
  const std::pair<const char*, std::string> rows[] = {
      {"made with the default key", SealToken(R"({"site":"S-1"})", key)},
      {"made with another key", SealToken(R"({"site":"S-1"})", std::string(32, 'k'))},
      {"not hexadecimal", "not a token"},
      {"shorter than the nonce", "00112233"},
  };
  for (const auto& [name, token] : rows) {
    SCOPED_TRACE(name);
    // Each row starts again from a machine without the agent and an empty status. Otherwise the
    // package recorded by the row before would make the next request a 204 with no body to check.
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    WriteStatus({});
    std::string request = Request("/fendrel/installBrevik", "t1");
    request.insert(request.find("Content-Length"),
                   "Orvanta-Platform-Proxy-Setting: e30=\r\nOrvanta-Platform-Registration-Token: " +
                       token + "\r\n");
    const auto body = Body(Run({}, request).output);
    EXPECT_EQ(body["actionStatus"], "success") << body;
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Log().find(token), std::string::npos);
  }
}

TEST_F(Install, ATamperedPackageIsNeverUnpacked) {
  // The archive changes after its digest was published.
  WriteText(packages_ / "yupa" / "VOVARU.zip", "not the published package");
  // The mismatch rules out the ordinary download and the PowerShell transfer alike, and the answer
  // reports the error of the latter, the last one tried.
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["action"], "install");
  EXPECT_EQ(body["actionStatus"], "failure");
  EXPECT_TRUE(body["statusDescription"].get<std::string>().starts_with(
      "Failed to install Brevik with err: Powershell failed to download file VOVARU.zip with 0 "
      "retries, "))
      << body["statusDescription"];
  // Neither the agent's folder nor the rejected archive may remain on the machine.
  EXPECT_FALSE(std::filesystem::exists(machine_.Drive("Program Files (x86)/VOVARU")));
  EXPECT_FALSE(std::filesystem::exists(
      machine_.Drive("Program Files (x86)/Talvora/legacysetup/VOVARU.zip")));
  EXPECT_EQ(Status()["IsVOVARUInstalled"], false);
  // An absent value and an empty one both pass. Either way the rejected package is not on record
  // as the current one.
  EXPECT_EQ(Status().value("CurrentMD5Value", ""), "");
}

// An install request that finds a move on record carries out the move and answers as moveAgent,
// without the MD5 fields of an install. Success must clear the record, or the next install request
// would move the agent again.
TEST_F(Install, APendingMoveIsFinishedFirst) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  const auto moveFile = machine_.Drive(
      "Program Files (x86)/Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json");
  WriteText(moveFile, R"({"IsMoveSiteInitiated": true, "MoveToSite": "S-9"})");
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["action"], "moveAgent");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(body["statusDescription"], "Successfully moved agent to site S-9");
  EXPECT_FALSE(body.contains("currentMD5"));
  const auto record = nlohmann::json::parse(ReadFile(moveFile));
  EXPECT_EQ(record["IsMoveSiteInitiated"], false);
  EXPECT_EQ(record["MoveToSite"], "");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
}

TEST_F(Install, TheMoveRouteRemovesAndInstallsAndClearsTheRecord) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  const auto move = [this](const std::string& body) {
    std::string request = Request("/fendrel/moveAgent", "m1");
    // 17 is the length of "Content-Length: 0", the header of a request without a body. The new
    // length counts the encoded text including its line break: 24 + 2 + 8 = 34 for the first body
    // below.
    request.replace(request.find("Content-Length: 0"), 17,
                    "Content-Length: " + std::to_string(body.size()));
    return Body(Run({}, request + body).output);
  };
  // {"dest_site_id":"S-2"} in Base64, over two lines.
  auto body = move("eyJkZXN0X3NpdGVfaWQiOiJT\r\nLTIifQ==");
  EXPECT_EQ(body["action"], "moveAgent");
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(body["statusDescription"], "Successfully moved agent to site S-2");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
  // Not JSON: no site.
  body = move("bm90IGpzb24=");
  // The text decodes to "not json", which yields no site. The caller is told that the site is
  // blank, and the decoding error goes to the log.
  EXPECT_EQ(body["actionStatus"], "failure");
  EXPECT_EQ(body["statusDescription"], "Failed to move agent with err: SiteID is blank");
  EXPECT_NE(Log().find("decodeerror"), std::string::npos);
  // No Talvora host agent: nothing is recorded.
  MachineTool({"svc", "delete", "Talvora"});
  // The same site as in the first move, now on one line, so the missing service is what makes this
  // request fail.
  body = move("eyJkZXN0X3NpdGVfaWQiOiJTLTIifQ==");
  EXPECT_TRUE(body["statusDescription"].get<std::string>().starts_with(
      "Failed to move agent with err: No Talvora installation detected. Error: "))
      << body["statusDescription"];
}

TEST_F(Install, AMoveCutShortIsFinishedByTheNextInstallRequest) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  const auto moveFile = Legacy("Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json");
  // Real pauses, so that the plug-in is still at work when it is killed.
  MachineTool({"wait-scale", "1"});
  {
    const std::string body = "eyJkZXN0X3NpdGVfaWQiOiJTLTIifQ==";  // {"dest_site_id":"S-2"}
    std::string request = Request("/fendrel/moveAgent", "m3");
    request.replace(request.find("Content-Length: 0"), 17,
                    "Content-Length: " + std::to_string(body.size()));
    // The process is held directly instead of through Run, so that leaving the block ends it in
    // the middle of the move.
    ChildProcess plugin(Command(), work_);
    plugin.Send(request + body);
    // Polls for up to 1000 x 10 ms, about 10 seconds, until the record says true. Searching the
    // raw text also copes with a file still being written, which a JSON parse would reject by
    // throwing.
    for (int i = 0; i < 1000 && ReadFile(moveFile).find("true") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without the record on disk, the kill would leave nothing to resume and the checks below
    // would mean nothing.
    ASSERT_NE(ReadFile(moveFile).find("true"), std::string::npos);
  }  // killed (SIGKILL) while moving
  EXPECT_EQ(nlohmann::json::parse(ReadFile(moveFile))["MoveToSite"], "S-2");
  MachineTool({"wait-scale", "0"});
  // This request names no site, so the S-2 in the answer can come only from the record the killed
  // run left behind.
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["action"], "moveAgent");
  EXPECT_EQ(body["statusDescription"], "Successfully moved agent to site S-2");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(moveFile))["IsMoveSiteInitiated"], false);
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
  EXPECT_EQ(Version(), "YUPA 1\r\n");
}

}  // namespace
}  // namespace fendrel::test
