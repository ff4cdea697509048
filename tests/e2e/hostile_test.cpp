// Hostile servers, packages and neighbours through the real binary: a package
// that reaches beyond the agent's folder, digests that are huge, not text or
// never come, fetches whose bodies never end, a request that never ends, a
// site id no site could have, and a link planted where a state file's
// temporary used to go.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/text/base64.hpp"
#include "e2e/install_fixture.hpp"
#include "support/hostile_server.hpp"
#include "support/ports.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

// Whether the plug-in ends within `bound`; it is looked at, never waited for.
bool EndsWithin(ChildProcess& plugin, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (plugin.Running()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A URL of a server that takes connections and never answers them.
std::string Loopback(const SilentListener& silent, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(silent.port()) + path;
}

class Hostile : public Install {
 protected:
  // Version 1 installed and recorded; `make` publishes what the server
  // serves next, under a new published MD5.
  void AgentThenServe(const std::function<void(ArchiveMaker&)>& make) {
    InstallAgent("YUPA");
    WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
    {
      ArchiveMaker archive(packages_ / "yupa" / "VOVARU.zip");
      make(archive);
      archive.Close();
    }
    fs::remove(packages_ / "yupa" / "VOVARU.zip.MD5");  // made by the server from the file
    WriteText(packages_ / "yupa" / "VOVARU.md5", "hostile");
  }
  std::string Description() { return Body(Ask().output)["statusDescription"]; }
  static std::string InstallRequest() {
    std::string request = Request("/fendrel/installBrevik", "i1");
    request.insert(request.find("Content-Length"),
                   "Orvanta-Platform-Proxy-Setting: e30=\r\nPrivate-Endpoint: E1\r\n");
    return request;
  }
  // A second plug-in, started while `first` holds the machine-wide mutex,
  // answers once `first` has ended.
  void ExpectASecondPluginAfter(ChildProcess& first, ChildProcess::Outcome& firstOutcome) {
    ChildProcess second(Command(), work_);
    second.Send(Request("/nowhere"));
    ASSERT_TRUE(EndsWithin(first, std::chrono::seconds(90)));
    firstOutcome = first.Finish();
    ASSERT_TRUE(EndsWithin(second, std::chrono::seconds(60)));
    EXPECT_EQ(Body(second.Finish().output)["statusDescription"],
              "ErrorHandleRequest Could not match to any route");
  }
};

TEST_F(Hostile, AFetchKeptInMemoryEndsWithinItsLimitHoweverItsBodyComes) {
  struct Row {
    const char* name;
    const char* path;    // on the hostile server, whose body never ends
    std::uint64_t rate;  // bytes per second
    const char* failure;
  };
  constexpr std::uint64_t kFast = 640 * 1024;
  constexpr std::uint64_t kDrip = 2;  // never slow enough to stall
  const Row rows[] = {
      {"published MD5, endless", "/VOVARU.md5", kFast, "GetZIPMD5"},
      {"published MD5, dripping", "/VOVARU.md5", kDrip, "GetZIPMD5"},
      {"digest file, endless", "/VOVARU.zip.MD5", kFast,
       "the package's digest could not be fetched"},
      {"digest file, dripping", "/VOVARU.zip.MD5", kDrip,
       "the package's digest could not be fetched"},
      {"signature, endless", "/VOVARU.zip.sig", kFast, "could not be fetched"},
      {"signature, dripping", "/VOVARU.zip.sig", kDrip, "could not be fetched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    HostileServer hostile(packages_ / "yupa");
    hostile.Endless(row.path, row.rate);
    Configure([&](nlohmann::json& config) {
      config["BrevikSetupYUPAMD5URL"] = hostile.Url("/VOVARU.md5");
      config["BrevikSetupYUPAURL"] = hostile.Url("/VOVARU.zip");
      config["PackageSigningKeys"] = {PublisherKey("a")};
      config["WebClientConfig"] = {{"TimeoutMillisecond", 1500}};
    });
    ChildProcess first(Command(), work_);
    first.Send(InstallRequest());
    ASSERT_TRUE(hostile.AwaitRequest(row.path, std::chrono::seconds(60)));
    ChildProcess::Outcome outcome;
    ExpectASecondPluginAfter(first, outcome);
    if (HasFatalFailure()) return;
    const auto body = Body(outcome.output);
    EXPECT_EQ(body["actionStatus"], "failure") << outcome.output;
    const std::string description = body["statusDescription"];
    EXPECT_NE(description.find(row.failure), std::string::npos) << description;
    EXPECT_NE(description.find("the client's time limit ran out"), std::string::npos)
        << description;
    EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
  }
}

TEST_F(Hostile, APackageDownloadIsNotCutAtTheLimitOfTheFetchesKeptInMemory) {
  HostileServer hostile(packages_ / "yupa");
  // About three seconds for the package, twice the configured limit.
  hostile.Paced("/VOVARU.zip", fs::file_size(packages_ / "yupa" / "VOVARU.zip") / 3 + 1);
  Configure([&](nlohmann::json& config) {
    config["BrevikSetupYUPAURL"] = hostile.Url("/VOVARU.zip");
    config["WebClientConfig"] = {{"TimeoutMillisecond", 1500}};
  });
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  // The downloader's own transfer brought it, not the PowerShell fallback.
  EXPECT_EQ(Log().find("Trying with powershell"), std::string::npos) << Log();
}

TEST_F(Hostile, ARequestThatNeverEndsIsAnsweredAsMalformedAndTheMutexGoes) {
  Configure([](nlohmann::json& config) { config["RequestReadTimeoutInSeconds"] = 2; });
  ChildProcess first(Command(), work_);
  const std::string request = InstallRequest();
  first.Write(request.substr(0, request.size() / 2));  // and the host never writes the rest
  // It holds the mutex once it has started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log().find("Starting FENDREL-PLUGIN") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ChildProcess::Outcome outcome;
  ExpectASecondPluginAfter(first, outcome);
  if (HasFatalFailure()) return;
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(Body(outcome.output)["statusDescription"],
            "ErrorHandleRequest unable to receive request. Error read standard input: timed out")
      << outcome.output;
}

TEST_F(Hostile, APackageIsRefusedWholeUnlessEveryEntryIsAFileOfTheAgentsFolder) {
  const std::string config = ReadFile(work_ / "fendrel_agent_plugin_cfg.json");
  struct Row {
    const char* entry;
    const char* why;
  };
  const Row rows[] = {
      {"Talvora/plugin/fendrel/fendrel_agent_plugin_cfg.json", "not inside the folder VOVARU"},
      {"VOVARU/../Talvora/agent/pwned.exe", "not inside the folder VOVARU"},
      {"VOVARUBKP/PexoMobile.ini", "not inside the folder VOVARU"},
      {"Other App/evil.dll", "not inside the folder VOVARU"},
      {"../outside.txt", "it would land outside"},
      {"VOVARU/CON", "as a device or another name"},
      {"VOVARU/bin/aux.txt", "as a device or another name"},
      {"VOVARU/COM1.log", "as a device or another name"},
      {"VOVARU/trail.", "as a device or another name"},
      {"VOVARU/VERSION.TXT", "an earlier entry names the same file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    AgentThenServe([&](ArchiveMaker& archive) {
      archive.File("VOVARU/version.txt", "YUPA 9\r\n").File(row.entry, "hostile");
    });
    const std::string description = Description();
    EXPECT_NE(description.find(std::string("Refused archive entry \"") + row.entry + "\""),
              std::string::npos)
        << description;
    EXPECT_NE(description.find(row.why), std::string::npos) << description;
    // Refused before anything was written: the old agent back and running.
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_TRUE(Runs("PEXOYUPACTL"));
    EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
    EXPECT_FALSE(fs::exists(Legacy("Talvora/agent/pwned.exe")));
    EXPECT_FALSE(fs::exists(Legacy("Other App")));
    EXPECT_EQ(ReadFile(work_ / "fendrel_agent_plugin_cfg.json"), config);
  }
}

TEST_F(Hostile, APublishedMD5ThatIsNotTextIsNoIdentityAndStartsNoReinstall) {
  InstallAgent("YUPA");
  WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
  // The digest as a UTF-16 file, byte order mark first.
  WriteText(packages_ / "yupa" / "VOVARU.md5", std::string("\xff\xfe"
                                                           "a\0b\0",
                                                           6));
  for (int request = 0; request < 2; ++request) {
    const auto body = Body(Ask().output);
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    EXPECT_NE(body["statusDescription"].get<std::string>().find("the body is not text"),
              std::string::npos)
        << body;
  }
  // The agent was never stopped: no kill pass, no swap.
  EXPECT_EQ(MachineTool({"calls"}).find("taskkill"), std::string::npos);
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
  EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
}

TEST_F(Hostile, AServerThatSendsNothingIsLeftAfterTheStallLimit) {
  const SilentListener silent;
  InstallAgent("YUPA");
  WriteStatus({{"CurrentMD5Value", Publish("YUPA", 1)}, {"SetupType", "YUPA"}});
  Configure([&](nlohmann::json& config) {
    config["BrevikSetupYUPAMD5URL"] = Loopback(silent, "/VOVARU.md5");
    config["WebClientConfig"] = {{"StallTimeoutSecond", 1}};
  });
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  EXPECT_NE(
      body["statusDescription"].get<std::string>().find("Failed to install Brevik with err: "),
      std::string::npos)
      << body;
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
}

TEST_F(Hostile, ADownloadAndATransferThatStallEndAndAnswer) {
  const SilentListener silent;
  Configure([&](nlohmann::json& config) {
    config["BrevikSetupYUPAURL"] = Loopback(silent, "/VOVARU.zip");
    config["WebClientConfig"] = {{"StallTimeoutSecond", 1}};
    // The PowerShell transfer stalls too: its own limit ends it, long before this one.
    config["ChildProgramTimeoutInSeconds"] = 600;
  });
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  EXPECT_NE(MachineTool({"calls"}).find("-RetryTimeout 1\""), std::string::npos);
  const std::string log = Log();
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << log;
  EXPECT_EQ(log.find("File downloaded successfully"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
}

TEST_F(Hostile, AHugeDigestFileIsRefusedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  // 512 MiB of digest (sparse on disk), and the plug-in limited to 384 MiB of
  // address space: a digest kept whole would end it with std::bad_alloc.
  const fs::path digest = packages_ / "yupa" / "VOVARU.zip.MD5";
  std::ofstream(digest).close();
  fs::resize_file(digest, std::uintmax_t{512} << 20);
  std::string request = Request("/fendrel/installBrevik", "h1");
  request.insert(request.find("Content-Length"),
                 "Orvanta-Platform-Proxy-Setting: e30=\r\nPrivate-Endpoint: E1\r\n");
  std::vector<std::string> command = Command();
  command.insert(command.begin(), {"/bin/sh", "-c", "ulimit -v 393216 && exec \"$@\"", "sh"});
  ChildProcess plugin(command, work_);
  plugin.Send(request);
  const auto outcome = plugin.Finish();
  EXPECT_EQ(outcome.exit_code, 0);
  const auto body = Body(outcome.output);
  EXPECT_EQ(body["actionStatus"], "failure") << outcome.output;
  EXPECT_NE(body["statusDescription"].get<std::string>().find(
                "the package's digest could not be fetched"),
            std::string::npos)
      << body;
  EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
}

TEST_F(Hostile, APackageThatCannotBeStoredIsReportedAsSuch) {
  MachineTool({"package", "--edition", "YUPA", "--version", "1", "--padding-mib", "4", "--out",
               (packages_ / "yupa").string()});
  // A file size limit of 1 MiB stands in for a full disk: a write past it
  // fails (the signal it would send is ignored).
  std::vector<std::string> command = Command();
  command.insert(command.begin(),
                 {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2048 && exec \"$@\"", "sh"});
  std::string request = Request("/fendrel/installBrevik", "h2");
  request.insert(request.find("Content-Length"), "Orvanta-Platform-Proxy-Setting: e30=\r\n");
  ChildProcess plugin(command, work_);
  plugin.Send(request);
  const auto body = Body(plugin.Finish().output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  // The download's own failure is what is reported, not a digest that differs.
  const std::string log = Log();
  const auto failed = log.find("Unable to download Failed to download file VOVARU.zip");
  ASSERT_NE(failed, std::string::npos) << log;
  const std::string line = log.substr(failed, log.find('\n', failed) - failed);
  EXPECT_NE(line.find("file too large"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(Legacy("VOVARU")));
}

TEST_F(Hostile, AnEndpointIdThatIsNotUtf8IsStoredAsWindowsWouldConvertIt) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  Configure([](nlohmann::json& config) {
    config["pluginPath"]["regenerateregid"] = "/fendrel/regenerateregid";
  });
  std::string request = Request("/fendrel/regenerateregid", "r1");
  request.insert(request.find("Content-Length"),
                 "Private-Endpoint: E\xff"
                 "1\r\n");
  const auto body = Body(Run({}, request).output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(MachineTool({"reg", "get", "--32", "HKLM\\SOFTWARE\\VOVARU", "GUID"}),
            "E\xef\xbf\xbd"
            "1\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
}

TEST_F(Hostile, ASiteIdNoSiteCouldHaveIsRefusedAtTheRoute) {
  InstallAgent("YUPA");
  WriteStatus({{"SetupType", "YUPA"}});
  const std::string input = nlohmann::json{{"dest_site_id", std::string(300, 'S')}}.dump();
  const std::string body = text::Base64(input);
  std::string request = Request("/fendrel/moveAgent", "m1");
  request.replace(request.find("Content-Length: 0"), 17,
                  "Content-Length: " + std::to_string(body.size()));
  const auto answer = Body(Run({}, request + body).output);
  EXPECT_EQ(answer["actionStatus"], "failure");
  EXPECT_EQ(answer["statusDescription"],
            "Failed to move agent with err: the site id is longer than 256 bytes");
  EXPECT_FALSE(fs::exists(Legacy("Talvora/plugin/fendrel/fendrel_agent_plugin_move_site.json")));
  EXPECT_EQ(Version(), "YUPA 1\r\n");
}

TEST_F(Hostile, AStateFileIsNeverWrittenThroughALinkBesideIt) {
  WriteText(machine_.folder() / "victim", "victim");
  fs::create_symlink(machine_.folder() / "victim", work_ / "fendrel_agent_plugin_status.json.tmp");
  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  EXPECT_EQ(ReadFile(machine_.folder() / "victim"), "victim");
  EXPECT_EQ(Status()["IsVOVARUInstalled"], true);
}

}  // namespace
}  // namespace fendrel::test
