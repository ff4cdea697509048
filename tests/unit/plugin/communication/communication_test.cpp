// The three routes of an outbound request, against the package server,
// tinyproxy as the host's proxy and as the system proxy, and closed ports.

#include "plugin/communication/communication.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/package_server.hpp"
#include "support/tinyproxy.hpp"

namespace fendrel::communication {
namespace {

// Gives a test its own scratch folder, in-memory log and communication object. The order of the
// fields matters: members are built as declared, so root_ must stand before server_log_, and
// captured_ before log_ and lines_, which are taken from it.
class CommunicationTest : public ::testing::Test {
 protected:
  // Clears what would leak from the process into a test. The direct route follows the
  // environment's proxy variables, and the proxy credential is kept for the whole process and
  // outlives a call, so either could change which route answers.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      ::unsetenv(name);
    }
    testing::ResetProxyCredential();
    auto config = std::make_shared<model::PluginConfig>();
    config->WebClientConfig = webclient::ClientConfig{.TimeoutMinute = 1};
    communication_ = std::make_unique<communication>(
        config, std::make_shared<webclient::ClientFactoryImpl>(), log_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // What the server saw, one record per request.
  std::vector<nlohmann::json> Seen() const {
    // The log is read from its start on each call, so the count covers the requests of the whole
    // test so far. It holds one JSON value per line, and a line that isn't JSON makes parse throw
    // and the test fail.
    std::vector<nlohmann::json> requests;
    std::istringstream lines(test::ReadFile(server_log_));
    for (std::string line; std::getline(lines, line);)
      requests.push_back(nlohmann::json::parse(line));
    return requests;
  }

  // A null proxy leaves out the first route. The transaction id is fixed at txn-9, which the log
  // checks can then look for.
  http::Exchange Call(const std::string& url, const model::ProxySetting* proxy,
                      std::string_view method = "GET", std::string_view body = {},
                      const protocol::Headers& headers = {}) {
    return communication_->CreateAndExecuteRequest(method, url, "txn-9", body, headers, proxy);
  }

  test::StandInMachine machine_{"communication"};
  std::filesystem::path root_ = test::ScratchFolder("communication-files");
  std::filesystem::path server_log_ = root_ / "requests.log";
  test::CapturedLog<> captured_ = test::CaptureLog("communication-test", logger::DEBUG);
  std::shared_ptr<logger::Log> log_ = captured_.log;
  std::shared_ptr<test::MemoryStream> lines_ = captured_.lines;
  std::unique_ptr<communication> communication_;
};

TEST_F(CommunicationTest, WithoutAProxyTheDirectAnswerIsFinalWhateverItsStatus) {
  test::PackageServer server(root_, {.log = server_log_});
  protocol::Headers headers;
  // The names are given in mixed case, and the first is recorded as X-First. Of its two values the
  // first is sent, and a header with an empty list of values isn't sent at all.
  headers["x-first"] = {"one", "two"};
  headers["X-Empty"] = {};
  const auto answered = Call(server.Url("/status/500/x"), nullptr, "POST", "body", headers);
  ASSERT_FALSE(answered.error.has_value()) << answered.error->Text();
  EXPECT_EQ(answered.response->StatusCode, 500);

  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);  // the system proxy was not tried
  const auto& sent = seen[0]["headers"];
  EXPECT_EQ(sent["X-First"], "one");
  EXPECT_FALSE(sent.contains("X-Empty"));
  EXPECT_EQ(sent["Orvanta-Agent-Os"], "windows");
  EXPECT_FALSE(sent.contains("Proxy-Authorization"));
  EXPECT_EQ(seen[0]["body"], "body");
  EXPECT_EQ(lines_->text.find("With Proxy =>"), std::string::npos);
  EXPECT_NE(lines_->text.find("Without Proxy => Initialize HTTP client. Config: "),
            std::string::npos);
}

TEST_F(CommunicationTest, AProxyRefusalFallsThroughToAFreshDirectRequest) {
  test::Tinyproxy proxy({.user = "erin", .password = "pw"});
  test::PackageServer server(root_, {.log = server_log_});
  const model::ProxySetting setting{"127.0.0.1", proxy.port(), "", "", "http"};
  // The length is given because the body holds a zero byte: built from the literal alone, the
  // string would end after the a. The direct request must carry all three bytes again after the
  // failed first attempt.
  const auto answered = Call(server.Url("/echo"), &setting, "POST", std::string("a\0b", 3));
  ASSERT_FALSE(answered.error.has_value()) << answered.error->Text();
  EXPECT_EQ(answered.response->StatusCode, 200);

  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);  // the proxy refused before reaching the server
  EXPECT_EQ(seen[0]["body"], std::string("a\0b", 3));
  EXPECT_FALSE(seen[0]["headers"].contains("Proxy-Authorization"));
  // The proxy answers 407 and drops the connection while the body is sent:
  // a failure by error or by status alike.
  EXPECT_NE(lines_->text.find("Request with proxy failed with error: "), std::string::npos);
  EXPECT_NE(lines_->text.find("txn-9 With Proxy => Initialize HTTP client. Config: 127.0.0.1"),
            std::string::npos);
}

TEST_F(CommunicationTest, AnAnswerThroughTheProxyIsReturnedAtOnce) {
  test::Tinyproxy proxy;
  test::PackageServer server(root_, {.log = server_log_});
  const model::ProxySetting setting{"127.0.0.1", proxy.port(), "", "", "http"};
  // The 404 comes from the package server through the proxy. Unlike a refusal by the proxy itself
  // it counts as an answer, so there is one request in the server's log and no direct one.
  const auto answered = Call(server.Url("/files/missing"), &setting);
  ASSERT_FALSE(answered.error.has_value()) << answered.error->Text();
  EXPECT_EQ(answered.response->StatusCode, 404);
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(lines_->text.find("Request Without-Proxy"), std::string::npos);
}

TEST_F(CommunicationTest, TheCredentialIsFormedFromBothWordsAndOutlivesTheCall) {
  test::Tinyproxy proxy({.user = "frank", .password = "s3cr3t"});
  test::PackageServer server(root_, {.log = server_log_});
  const model::ProxySetting full{"127.0.0.1", proxy.port(), "frank", "s3cr3t", "http"};
  const model::ProxySetting user_only{"127.0.0.1", proxy.port(), "frank", "", "http"};
  const std::string url = server.Url("/files/missing");

  // The proxy passes the request on: its 404 comes back from the proxy route.
  EXPECT_EQ(Call(url, &full).response->StatusCode, 404);
  // Basic authentication joins user and password with a colon and encodes the result in Base64, so
  // this value needs both words.
  EXPECT_EQ(ProxyCredential(), "Basic ZnJhbms6czNjcjN0");
  // No credential is formed from a user alone; the earlier one is sent.
  EXPECT_EQ(Call(url, &user_only).response->StatusCode, 404);
  EXPECT_EQ(ProxyCredential(), "Basic ZnJhbms6czNjcjN0");
  EXPECT_EQ(lines_->text.find("Request Without-Proxy"), std::string::npos);
  // In a process without one, the header goes empty, the proxy refuses, and
  // the direct route answers.
  testing::ResetProxyCredential();
  // The setting is that of the call before, but with the stored credential gone the proxy refuses.
  // The 404 now comes from the direct route.
  EXPECT_EQ(Call(url, &user_only).response->StatusCode, 404);
  // A refusal by status carries no error, so the log prints nil where the error would stand.
  EXPECT_NE(lines_->text.find("Request with proxy failed with error: <nil>"), std::string::npos);
  EXPECT_NE(lines_->text.find("Request Without-Proxy"), std::string::npos);
  // Two requests through the proxy and one direct; the refused attempt never reached the server.
  EXPECT_EQ(Seen().size(), 3u);

  // The log shows the requests, never the password or the credential.
  EXPECT_NE(lines_->text.find("Proxy-Authorization:[***]"), std::string::npos);
  EXPECT_EQ(lines_->text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(lines_->text.find("ZnJhbms6czNjcjN0"), std::string::npos);
}

TEST_F(CommunicationTest, AFailedDirectRouteFallsThroughToTheSystemProxy) {
  test::Tinyproxy system_proxy;
  test::PackageServer server(root_, {.log = server_log_});
  // With a null proxy setting the direct route comes first; this user proxy is what remains once
  // it fails.
  test::SetUserProxy(system_proxy.port());
  // The direct route follows the environment's proxy, which is not there.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  ::setenv("HTTP_PROXY", nowhere.c_str(), 1);
  const auto answered = Call(server.Url("/files/missing"), nullptr);
  ::unsetenv("HTTP_PROXY");
  ASSERT_FALSE(answered.error.has_value()) << answered.error->Text();
  EXPECT_EQ(answered.response->StatusCode, 404);
  EXPECT_NE(lines_->text.find("Request with IE-Proxy: GET " + server.Url("/files/missing")),
            std::string::npos);
}

TEST_F(CommunicationTest, WhenEveryRouteFailsTheSystemProxysErrorIsReturned) {
  // Three closed ports: the system proxy, the target and the host's proxy. A failed attempt leads
  // on to the next route, and at the end the caller gets an error and no response.
  test::SetUserProxy(test::ClosedPort());
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  const model::ProxySetting setting{"127.0.0.1", test::ClosedPort(), "", "", "http"};
  const auto failed = Call(url, &setting);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_FALSE(failed.response.has_value());
  EXPECT_TRUE(failed.error->Text().starts_with("ErrClientOffline : Get \"" + url +
                                               "\": proxyconnect tcp: dial tcp "))
      << failed.error->Text();
}

TEST_F(CommunicationTest, ARequestThatCannotBeBuiltFailsFirstAndLogsNothing) {
  const auto failed = Call("not a url", nullptr);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(
      failed.error->Text(),
      "CreateRequest-1 Failed url not a url err: parse \"not a url\": missing protocol scheme");
  EXPECT_EQ(lines_->text, "");
  // A space can't be part of an HTTP method, so this one is refused although its URL is good.
  const auto bad_method = Call("http://127.0.0.1/", nullptr, "GE T");
  EXPECT_EQ(bad_method.error->Text(),
            "CreateRequest-1 Failed url http://127.0.0.1/ err: net/http: invalid method \"GE T\"");
}

TEST_F(CommunicationTest, TheLimitCoversTheWholeCallItsLaterRoutesIncluded) {
  // A proxy that takes the connection and never answers eats the call's time:
  // no later route is tried past the configured limit.
  const test::SilentListener silent;
  test::PackageServer server(root_, {.log = server_log_});
  auto config = std::make_shared<model::PluginConfig>();
  // The stall limit of 60 seconds is far beyond the whole-call limit of 1000 milliseconds, so it
  // is the latter that ends the call.
  config->WebClientConfig =
      webclient::ClientConfig{.TimeoutMillisecond = 1000, .StallTimeoutSecond = 60};
  communication limited(config, std::make_shared<webclient::ClientFactoryImpl>(), log_);
  const model::ProxySetting setting{"127.0.0.1", silent.port(), "", "", "http"};
  // Marks the end of the log so far, so that the search below starts at what this call writes.
  const auto logged = lines_->text.size();
  const auto failed = limited.CreateAndExecuteRequest("GET", server.Url("/files/missing"), "txn-9",
                                                      "", {}, &setting);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->Text().find("timeout"), std::string::npos) << failed.error->Text();
  // The server is up and a direct request would have reached it, so an empty record means that
  // none was sent.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(lines_->text.find("Request Without-Proxy", logged), std::string::npos);
}

}  // namespace
}  // namespace fendrel::communication
