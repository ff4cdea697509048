// The file downloader against the test package server and tinyproxy, saving
// into a stand-in machine's drive C.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/downloader/config.hpp"
#include "common/downloader/service.hpp"
#include "common/logger/writer.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/package_server.hpp"
#include "support/tinyproxy.hpp"

namespace fendrel::downloader {
namespace {

// A log output the test can read while a download writes to it.
class SharedLines final : public logger::WriteCloser {
 public:
  // Called by the logger, possibly on the download's thread while the test thread polls Text or
  // Count; the lock keeps the string whole.
  Result<> Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_ += bytes;
    return {};
  }
  Result<> Close() override { return {}; }
  // Returns a copy made under the lock, so the caller can search it while more lines arrive.
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Works on one snapshot, so the lock is not held during the search. The search moves on by one
  // character after a match, which means overlapping matches would count separately.
  std::size_t Count(std::string_view needle) const {
    const std::string text = Text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++count;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class DownloaderTest : public ::testing::Test {
 protected:
  // Proxy variables from the surrounding environment would send the requests elsewhere and upset
  // the cases that expect no proxy to be configured.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      ::unsetenv(name);
    test::WriteText(root_ / "pkg.zip", package_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The common configuration: save to C:\T\pkg.zip and check with MD5 unless told otherwise. The
  // logger function holds its own shared pointer to the log, so it stays usable for as long as the
  // config does.
  std::shared_ptr<Config> Settings(const std::string& url, checksum::Type type = checksum::MD5) {
    auto config = std::make_shared<Config>();
    config->URL = url;
    config->FileName = "pkg.zip";
    config->DownloadLocation = "C:\\T";
    config->TransactionID = "txn-1";
    config->CheckSumType = std::move(type);
    config->LoggerFunc = [log = log_] { return log; };
    return config;
  }

  // The request targets the server saw, in order.
  std::vector<std::string> Requests() const {
    // The request log holds one JSON object per line. It is filled when the test starts its server
    // with .log = log_file_.
    std::vector<std::string> targets;
    std::istringstream lines(test::ReadFile(log_file_));
    for (std::string line; std::getline(lines, line);) {
      targets.push_back(nlohmann::json::parse(line)["target"]);
    }
    return targets;
  }
  // Needs at least one logged request, because parsing an empty string throws.
  nlohmann::json LastRequest() const {
    std::istringstream lines(test::ReadFile(log_file_));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    return nlohmann::json::parse(last);
  }

  test::StandInMachine machine_{"downloader"};
  // Members are initialised in the order they are declared: log_file_ is built from root_, and
  // log_ and lines_ are taken from captured_, so these must stay ahead of them.
  std::filesystem::path root_ = test::ScratchFolder("downloader-files");
  std::filesystem::path log_file_ = root_ / "requests.log";
  // 100,003 bytes in all, the total that the progress test expects in its log line.
  std::string package_ = std::string(100000, 'p') + "end";
  test::CapturedLog<SharedLines> captured_ =
      test::CaptureLog<SharedLines>("downloader-test", logger::TRACE);
  std::shared_ptr<logger::Log> log_ = captured_.log;
  std::shared_ptr<SharedLines> lines_ = captured_.lines;
};

TEST_F(DownloaderTest, SavesTheFileAndChecksItAgainstThePublishedDigest) {
  test::PackageServer server(root_, {.log = log_file_});
  auto config = Settings(server.Url("/files/pkg.zip"));
  const Response response = serviceImpl({}).Download(config);
  ASSERT_FALSE(response.Error.has_value()) << response.Error->Text();
  EXPECT_EQ(response.ErrorCode, "");
  EXPECT_EQ(response.Destination, "C:\\T\\pkg.zip");
  EXPECT_EQ(response.Size, static_cast<std::int64_t>(package_.size()));
  // A successful download leaves the status at 0; it does not report the server's 200.
  EXPECT_EQ(response.StatusCode, 0);
  // Compares shared pointers, so the response must carry the very config object that was passed
  // in.
  EXPECT_EQ(response.Config, config);
  EXPECT_EQ(test::ReadFile(machine_.Drive("T/pkg.zip")), package_);
  // The digest came from the file's URL with ".MD5" and stayed in memory.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"/files/pkg.zip", "/files/pkg.zip.MD5"}));
  EXPECT_FALSE(std::filesystem::exists(machine_.Drive("T/pkg.zip.MD5")));
  // The last request is the one for the digest, so this shows that the default agent name is sent
  // there as well.
  EXPECT_EQ(LastRequest()["headers"]["User-Agent"], "downloader");
}

TEST_F(DownloaderTest, AGeneratedNameIsMadeOnceAndKept) {
  Config config;
  config.DownloadLocation = "C:\\T";
  const std::string name = config.GenerateFileName();
  EXPECT_TRUE(std::regex_match(name, std::regex("platform[0-9]{19}"))) << name;
  // Lets the clock move on, so that a name made again from the time would differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(config.GenerateFileName(), name);
  EXPECT_EQ(config.Destination(), "C:\\T\\" + name);

  Config named;
  named.FileName = "a.zip";
  named.KeepOriginalName = true;
  EXPECT_EQ(named.GenerateFileName(), "a.zip");
  Config original;
  original.KeepOriginalName = true;
  // Keeping the original name without having one gives "." as a placeholder; the last test shows
  // the real name being taken from the server's answer.
  EXPECT_EQ(original.GenerateFileName(), ".");
}

TEST_F(DownloaderTest, TheAccessorsFillInTheirDefaults) {
  Config config;
  EXPECT_EQ(config.UsrAgent(), "downloader");
  EXPECT_EQ(config.BuffSize(), 32768u);
  EXPECT_EQ(config.GetDownloadRetryCount(), 1);
  EXPECT_EQ(config.GetRetryableStatuses(), (std::map<int, bool>{{404, true}, {429, true}}));
  config.UserAgent = "agent/1";
  config.BufferSize = 4096;
  config.DownloadRetryCount = 5;
  // A map that was set but is empty must stay empty and not fall back to the 404 and 429 defaults.
  config.RetryableStatuses = std::map<int, bool>{};
  EXPECT_EQ(config.UsrAgent(), "agent/1");
  EXPECT_EQ(config.BuffSize(), 4096u);
  EXPECT_EQ(config.GetDownloadRetryCount(), 5);
  EXPECT_TRUE(config.GetRetryableStatuses().empty());
  // Without a logger function nothing is written anywhere, call after call.
  EXPECT_EQ(config.Logger(), config.Logger());
}

TEST_F(DownloaderTest, FailuresCarryTheirCodeStatusAndDestination) {
  test::PackageServer server(root_, {.log = log_file_});
  // A published digest that cannot match, used by the mismatch row.
  test::WriteText(root_ / "pkg.zip.SHA256", "0000\n");
  struct Case {
    const char* name;
    std::string path;
    checksum::Type type;
    std::string code;
    std::string error;  // the start of it
    std::string destination;
    int status;
  };
  // Status and destination depend on where the download stopped. When the digest file is missing,
  // the destination is the digest's path, yet the status is the 200 of the file itself, although
  // the error text speaks of 404. After a digest mismatch the status is 0, and a stopped redirect
  // chain leaves the last 302.
  const std::vector<Case> cases = {
      {"missing file", "/files/nothing.zip", checksum::MD5, kRequestExecutionFailed,
       "server returned 404 Not Found", "C:\\T\\pkg.zip", 404},
      {"proxy status, no proxy configured", "/status/407/pkg.zip", checksum::MD5,
       kWithoutProxyRequestExecutionFailed, "server returned 407 Proxy Authentication Required",
       "C:\\T\\pkg.zip", 407},
      {"digest file missing", "/files/pkg.zip", checksum::NONE, kRequestExecutionFailed,
       "server returned 404 Not Found", "C:\\T\\pkg.zip.NONE", 200},
      {"digest mismatch", "/files/pkg.zip", checksum::SHA256, kChecksumValidationFailed,
       "ErrChecksumInvalid", "C:\\T\\pkg.zip", 0},
      {"ten redirects", "/redirect/10/files/pkg.zip", checksum::MD5, kRequestExecutionFailed,
       "Get \"", "C:\\T\\pkg.zip", 302},
      {"unreachable", "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/pkg.zip",
       checksum::MD5, kRequestExecutionFailed, "Get \"http://127.0.0.1:", "C:\\T\\pkg.zip", 0},
      {"bad URL", "pkg.zip", checksum::MD5, kRequestCreationFailed, "parse \"pkg.zip\"",
       "C:\\T\\pkg.zip", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths with a leading slash are served by the test server. Anything else is used as it
    // stands, which lets the closed port and the URL without a scheme reach the downloader
    // unchanged.
    const std::string url = c.path.starts_with("/") ? server.Url(c.path) : c.path;
    const Response response = serviceImpl({}).Download(Settings(url, c.type));
    // The checks below dereference the error, so a download that unexpectedly succeeds has to end
    // the test here.
    ASSERT_TRUE(response.Error.has_value());
    EXPECT_EQ(response.ErrorCode, c.code);
    EXPECT_TRUE(response.Error->Text().starts_with(c.error)) << response.Error->Text();
    EXPECT_EQ(response.Destination, c.destination);
    EXPECT_EQ(response.StatusCode, c.status);
  }
  // The table compares just the start of the message, and this checks the reason at its end. Ten
  // redirects are one too many; nine are followed in a later test.
  const Response ten = serviceImpl({}).Download(Settings(server.Url("/redirect/10/files/pkg.zip")));
  EXPECT_NE(ten.Error->Text().find("stopped after 10 redirects"), std::string::npos);
}

TEST_F(DownloaderTest, DigestFilesAreReadByEachKindsRules) {
  test::PackageServer server(root_);
  // The server computes digests; published files take precedence.
  struct Case {
    const char* name;
    checksum::Type type;
    std::optional<std::string> published;  // nullopt: computed by the server
    std::string code;
  };
  // The server can compute MD5, SHA1 and SHA256 itself, while NONE and CRC need a published file
  // to have anything to fetch. CRC has a digest file but no service, so it fails with the
  // service's error and not with a 404.
  const std::vector<Case> cases = {
      {"computed MD5", checksum::MD5, std::nullopt, ""},
      {"computed SHA1", checksum::SHA1, std::nullopt, ""},
      {"computed SHA256", checksum::SHA256, std::nullopt, ""},
      {"NONE with any content", checksum::NONE, "whatever", ""},
      {"kind without a service", checksum::Type{9, "CRC", "\"CRC\""}, "1234",
       kChecksumServiceCreationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffix is the type's Name, giving pkg.zip.NONE and pkg.zip.CRC.
    if (c.published) test::WriteText(root_ / ("pkg.zip." + c.type.Name), *c.published);
    const Response response =
        serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip"), c.type));
    EXPECT_EQ(response.ErrorCode, c.code);
    if (!c.code.empty()) {
      EXPECT_EQ(response.Error->Text(), "ErrUnsupportedChecksumType");
    }
  }
}

TEST_F(DownloaderTest, AnMd5DigestWithALineBreakValidatesAShaOneDoesNot) {
  // The digest the server computes, published again with a line feed.
  test::PackageServer server(root_);
  // Both kinds must first pass with the computed digest, so the different outcome below can come
  // only from the line break.
  for (const auto& type : {checksum::MD5, checksum::SHA256}) {
    const auto plain = serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip"), type));
    ASSERT_FALSE(plain.Error.has_value());
  }
  // Computes the right digest with the checksum service itself, so the published files below are
  // wrong in nothing but their line ending.
  auto digest_of = [&](const checksum::Type& type) {
    std::istringstream stream(package_);
    return checksum::GetService(type).value()->Calculate(stream).value();
  };
  // From here on the published files are served in place of the computed digests. MD5 trims the
  // "\r\n", whereas SHA256 compares the text as it is.
  test::WriteText(root_ / "pkg.zip.MD5", digest_of(checksum::MD5) + "\r\n");
  test::WriteText(root_ / "pkg.zip.SHA256", digest_of(checksum::SHA256) + "\n");
  EXPECT_EQ(serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip"))).ErrorCode, "");
  const auto sha =
      serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip"), checksum::SHA256));
  EXPECT_EQ(sha.ErrorCode, kChecksumValidationFailed);
  EXPECT_EQ(sha.Error->Text(), "ErrChecksumInvalid");
}

TEST_F(DownloaderTest, NineRedirectsAreFollowedAndTheHeadersGoAlong) {
  test::PackageServer server(root_, {.log = log_file_});
  auto config = Settings(server.Url("/redirect/9/files/pkg.zip"));
  config->Header = {{"x-api-key", "k1"}};
  config->UserAgent = "fendrel-test";
  const Response response = serviceImpl({}).Download(config);
  ASSERT_FALSE(response.Error.has_value()) << response.Error->Text();
  const auto targets = Requests();
  // /redirect/9 counts down to /redirect/0, which serves the file: nine redirects and ten
  // requests. The digest URL goes through the same chain, which makes twenty.
  ASSERT_EQ(targets.size(), 20u);  // ten for the file, ten for its digest
  // Index 9 is the tenth request, the last one made for the file before the digest's chain begins.
  EXPECT_EQ(targets[9], "/redirect/0/files/pkg.zip");
  std::istringstream lines(test::ReadFile(log_file_));
  for (std::string line; std::getline(lines, line);) {
    const auto headers = nlohmann::json::parse(line)["headers"];
    // The digest request has no extra headers of its own.
    if (nlohmann::json::parse(line)["target"].get<std::string>().find(".MD5") !=
        std::string::npos) {
      continue;
    }
    // The header was set as x-api-key but is looked up as X-Api-Key, the spelling in the log,
    // since JSON keys are case-sensitive. The default "" turns a missing header into a failed
    // comparison instead of an exception.
    EXPECT_EQ(headers.value("X-Api-Key", ""), "k1") << line;
    EXPECT_EQ(headers.value("User-Agent", ""), "fendrel-test") << line;
  }
}

TEST_F(DownloaderTest, APartialFileIsContinuedFromItsEnd) {
  test::PackageServer server(root_, {.log = log_file_});
  std::filesystem::create_directories(machine_.Drive("T"));
  // The first 40,000 of 100,003 bytes are already in place, so the request should ask for the
  // range from 40000 to the end.
  test::WriteText(machine_.Drive("T/pkg.zip"), package_.substr(0, 40000));
  const Response response = serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip")));
  ASSERT_FALSE(response.Error.has_value()) << response.Error->Text();
  // Size counts the whole file, not just the 60,003 bytes that were still missing.
  EXPECT_EQ(response.Size, static_cast<std::int64_t>(package_.size()));
  EXPECT_EQ(test::ReadFile(machine_.Drive("T/pkg.zip")), package_);
  std::istringstream lines(test::ReadFile(log_file_));
  std::string first;
  // The first logged line is the request for the file; the digest request comes after it and is of
  // no interest here.
  std::getline(lines, first);
  EXPECT_EQ(nlohmann::json::parse(first)["headers"]["Range"], "bytes=40000-")
      << test::ReadFile(log_file_);

  // A whole file is left as it is; a server that ignores the range rewrites it.
  const Response again = serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip")));
  ASSERT_FALSE(again.Error.has_value()) << again.Error->Text();
  EXPECT_EQ(test::ReadFile(machine_.Drive("T/pkg.zip")), package_);
}

TEST_F(DownloaderTest, ACutTransferFailsAndTheNextOneCompletesIt) {
  test::PackageServer server(root_);
  // The query makes the server break off after 30,000 bytes. The headers had already arrived by
  // then, so the failure carries status 200, and Size tells how much was received.
  const Response cut = serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip?cut=30000")));
  ASSERT_TRUE(cut.Error.has_value());
  EXPECT_EQ(cut.ErrorCode, kRequestExecutionFailed);
  EXPECT_EQ(cut.StatusCode, 200);
  EXPECT_EQ(cut.Size, 30000);
  const Response rest = serviceImpl({}).Download(Settings(server.Url("/files/pkg.zip")));
  ASSERT_FALSE(rest.Error.has_value()) << rest.Error->Text();
  // The content must match exactly, so the second download may neither repeat nor skip bytes where
  // the first one stopped.
  EXPECT_EQ(test::ReadFile(machine_.Drive("T/pkg.zip")), package_);
}

TEST_F(DownloaderTest, AProxyFailureIsRetriedOnceWithoutTheProxy) {
  // The proxy demands a user and password that the client configuration below does not supply, so
  // requests sent through it fail.
  test::Tinyproxy proxy({.user = "dave", .password = "pw"});
  test::PackageServer server(root_, {.log = log_file_});
  client::Config through_proxy;
  // Empty user information still goes to the proxy, which refuses it.
  through_proxy.Proxy = {"127.0.0.1", proxy.port(), "", "", "http"};

  // The configuration names the proxy, yet the download succeeds, because the same URL is
  // requested again directly after the refusal.
  const Response retried =
      serviceImpl(through_proxy).Download(Settings(server.Url("/files/pkg.zip")));
  ASSERT_FALSE(retried.Error.has_value()) << retried.Error->Text();
  EXPECT_EQ(test::ReadFile(machine_.Drive("T/pkg.zip")), package_);
  // The searched text has " with Error" right after pkg.zip, so a similar line for the digest's
  // URL, which ends in .MD5, would not be counted.
  EXPECT_EQ(lines_->Count(
                "Failed to execute request with Proxy for url : " + server.Url("/files/pkg.zip") +
                " with Error : server returned 401 Unauthorized "
                "retrying without Proxy "),
            1u)
      << lines_->Text();

  // The retry fails too: its error, and no status.
  const Response failed =
      serviceImpl(through_proxy).Download(Settings(server.Url("/files/gone.zip")));
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.ErrorCode, kWithoutProxyRequestExecutionFailed);
  EXPECT_EQ(failed.Error->Text(), "server returned 404 Not Found");
  EXPECT_EQ(failed.StatusCode, 0);
}

TEST_F(DownloaderTest, ProgressIsLoggedWhileTheTransferRuns) {
  test::PackageServer server(root_);
  // The transfer pauses until this file exists, which keeps it unfinished for as long as the test
  // needs.
  const auto release = root_ / "release";
  // The digest's URL is this one with ".NONE" appended to the query: the file
  // again, held until "release.NONE" exists, and any content passes for NONE.
  auto config = Settings(server.Url("/files/pkg.zip?hold=" + release.string()), checksum::NONE);
  // A progress interval of 20 ms makes several lines appear quickly while the transfer stands
  // still.
  serviceImpl service({}, std::chrono::milliseconds(20));
  // Download blocks until the server is released, so it has to run on another thread. The lambda
  // refers to locals of this test, which stay alive because get() is called before they go.
  auto download = std::async(std::launch::async, [&] { return service.Download(config); });
  // 65536 / 100003 is 0.65534, written as 65.53%. The count stays the same while the server holds
  // back the rest, so repeated lines must come from the timer and not from new data.
  const std::string line = "File C:\\T\\pkg.zip => transferred 65536 / 100003 bytes (65.53%)";
  // Waits for three lines, but for no more than about 10 seconds of sleeping. If they do not come,
  // the transfer is still released and the check below reports the shortfall.
  for (int i = 0; i < 1000 && lines_->Count(line) < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both files must be written before get(), or the download would wait for the server and the
  // test for the download.
  test::WriteText(release, "");
  test::WriteText(root_ / "release.NONE", "");
  const Response response = download.get();
  ASSERT_FALSE(response.Error.has_value()) << response.Error->Text();
  EXPECT_GE(lines_->Count(line), 3u) << lines_->Text();
  EXPECT_NE(lines_->Text().find("TRACE"), std::string::npos);
}

TEST_F(DownloaderTest, RetrySettingsAreCarriedButASingleAttemptIsMade) {
  test::PackageServer server(root_, {.log = log_file_});
  auto config = Settings(server.Url("/status/503/pkg.zip"));
  // Five retries and a mirror that could deliver the file are configured, so either one, if used,
  // would show up as a further request or as a success.
  config->DownloadRetryCount = 5;
  config->DownloadRetryDelay = std::chrono::seconds(1);
  config->MirrorSites = {{server.Url("/files/pkg.zip")}};
  const Response response = serviceImpl({}).Download(config);
  EXPECT_EQ(response.ErrorCode, kRequestExecutionFailed);
  EXPECT_EQ(response.StatusCode, 503);
  // One request means no retry, no visit to the mirror and no digest request after the failure.
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(DownloaderTest, TheAnswerNamesTheFileWhenTheOriginalNameIsKept) {
  test::PackageServer server(root_);
  // The plain URL row asks for pkg.zip.NONE, which the server cannot compute. In the other rows
  // the suffix lands in the query and pkg.zip is sent again, which NONE accepts as well.
  test::WriteText(root_ / "pkg.zip.NONE", "");
  struct Case {
    const char* name;
    std::string path;
    std::string saved;  // empty: no name could be determined
  };
  // The name comes from the answer's disposition when it is usable and otherwise from the URL.
  // From "../../evil.zip" the last element is kept, while a device name such as com1 is refused
  // even with extensions after it. CONSOLE.zip passes, because CON has to be the whole part before
  // the extension.
  const std::vector<Case> cases = {
      {"disposition", "/files/pkg.zip?disposition=agent-1.2.zip", "agent-1.2.zip"},
      {"path elements are dropped", "/files/pkg.zip?disposition=../../evil.zip", "evil.zip"},
      {"URL path", "/files/pkg.zip", "pkg.zip"},
      // Names Windows reads as a device or trims fall back to the URL's.
      {"a device", "/files/pkg.zip?disposition=NUL", "pkg.zip"},
      {"a device with an extension", "/files/pkg.zip?disposition=com1.tar.gz", "pkg.zip"},
      {"a device before blanks", "/files/pkg.zip?disposition=Con%20.zip", "pkg.zip"},
      {"a trailing dot", "/files/pkg.zip?disposition=agent.", "pkg.zip"},
      {"a trailing blank", "/files/pkg.zip?disposition=agent.zip%20", "pkg.zip"},
      {"a name that only starts like a device", "/files/pkg.zip?disposition=CONSOLE.zip",
       "CONSOLE.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Settings(server.Url(c.path), checksum::NONE);
    // Settings fills in pkg.zip, and a name that is already set would be kept, so it is cleared to
    // let the server's answer decide.
    config->FileName.clear();
    config->KeepOriginalName = true;
    const Response response = serviceImpl({}).Download(config);
    ASSERT_FALSE(response.Error.has_value()) << response.Error->Text();
    EXPECT_EQ(response.Destination, "C:\\T\\" + c.saved);
    // The content is checked under the expected name, so a right Destination with the file saved
    // elsewhere would fail.
    EXPECT_EQ(test::ReadFile(machine_.Drive("T/" + c.saved)), package_);
  }
  // Climbing up from C:\T would have put the file in the root of the drive.
  EXPECT_FALSE(std::filesystem::exists(machine_.Drive("evil.zip")));
}

}  // namespace
}  // namespace fendrel::downloader
