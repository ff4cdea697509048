/*
 * Feeds raw HTTP text to the request dispatcher through string streams and compares the bytes it
 * writes. Run builds a dispatcher over the fixture's configuration, route operations and log, with
 * the clock fixed at kNow so that timestamps and generated ids can be compared as text. A route's
 * result, a failure to match and a thrown exception all end in a written response; StartProcess
 * itself fails when the response can't be written. The remaining tests call the notification
 * builder, the environment choice and the register id helper directly, without a dispatcher.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "plugin/handler/listener.hpp"
#include "plugin/handler/notification.hpp"
#include "plugin/handler/regenerate_route.hpp"
#include "support/memory_stream.hpp"

namespace {

namespace handler = fendrel::handler;
namespace logger = fendrel::logger;
namespace protocol = fendrel::protocol;
using namespace std::chrono_literals;
using fendrel::test::MemoryStream;
using testing::HasSubstr;

// 2025-12-09 12:08:15.1234567 UTC
const handler::Timestamp kNow =
    std::chrono::sys_days{std::chrono::year{2025} / 12 / 9} + 12h + 8min + 15s + 123456700ns;

// The head shared by the failure answers, which go out as 200 with the failure in the body.
// X-Request-Id is left off because it changes from case to case; Failure adds it as the last
// header.
constexpr char kHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Connection: close\r\n"
    "Content-Type: text/json\r\n"
    "Orvanta-Platform-Message: true\r\n"
    "Orvanta-Plugin-Broker-Path: /agentInstallNotification\r\n"
    "Orvanta-Plugin-Force-Send: true\r\n"
    "Orvanta-Plugin-Path: /agentInstallNotification\r\n"
    "Orvanta-Plugin-Persist-Data: false\r\n";

// The description goes in as it is, so quotes and backslashes in it have to be escaped for JSON by
// the caller. The doubled braces are the format library's way to write one.
std::string FailureBody(std::string_view description) {
  return fmt::format(
      "{{\n"
      "   \"createdBy\": \"/agent/plugin/fendrel-plugin\",\n"
      "   \"name\": \"agentInstallNotification\",\n"
      "   \"type\": \"agentInstallNotification\",\n"
      "   \"ProductName\": \"BrevikLegacyAgent\",\n"
      "   \"action\": \"install\",\n"
      "   \"actionStatus\": \"failure\",\n"
      "   \"statusDescription\": \"{}\",\n"
      "   \"agentTimestampUTC\": \"2025-12-09T12:08:15.1234567Z\",\n"
      "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\"\n"
      "}}\n",
      description);
}

std::string Failure(std::string_view txn, std::string_view description) {
  return fmt::format("{}X-Request-Id: {}\r\n\r\n{}", kHead, txn, FailureBody(description));
}

class HandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    logger::Config config;
    config.Name = "handler-test";
    config.LogLevel = logger::DEBUG;
    config.Destination = logger::DISCARD;
    log_ = logger::Update(config).log;
    lines_ = std::make_shared<MemoryStream>();
    log_->SetWriter(lines_);
    cfg_.pluginPath.installBrevik = "/fendrel/installBrevik";
    cfg_.pluginPath.moveAgent = "/fendrel/moveAgent";
  }

  // Runs the dispatcher on `raw` and gives what it wrote.
  std::string Run(const std::string& raw) {
    std::istringstream in(raw);
    std::ostringstream out;
    handler::HandlerState state;
    state.log = log_;
    state.cfg = &cfg_;
    state.statusConfig = &status_;
    state.moveSiteConfig = &moveSite_;
    handler::handler dispatcher(state, operations_, in, out, [] { return kNow; });
    // Success here means that an answer was written, even one that reports a failure.
    EXPECT_TRUE(dispatcher.StartProcess().has_value());
    return out.str();
  }

  // An install route operation that records the transaction id it saw.
  void InstallGives(protocol::HandleResult result) {
    operations_.installBrevik = [this, result](const handler::HandlerState& state,
                                               protocol::Request& request) {
      ran_ = true;
      seenTxn_ = request.Headers.GetKeyValue("X-Request-Id");
      EXPECT_EQ(state.cfg, &cfg_);
      return result;
    };
  }

  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<MemoryStream> lines_;
  fendrel::model::PluginConfig cfg_;
  fendrel::model::StatusConfig status_;
  std::optional<fendrel::model::MoveSiteConfig> moveSite_;
  handler::RouteOperations operations_;
  bool ran_ = false;
  std::string seenTxn_;
};

// A request without this header is refused even when its path is right.
constexpr char kAgentURL[] = "Orvanta-Platform-Agent-Service-Url: http://agent.qa.example/\r\n";

// The headers passed in must each end in CRLF; the last CRLF of the format then forms the empty
// line that closes the head.
std::string Request(std::string_view requestLine, std::string_view headers = kAgentURL) {
  return fmt::format("{} HTTP/1.1\r\nX-Request-Id: T1\r\n{}\r\n", requestLine, headers);
}

// Until a request has been parsed there is no id to answer with, so the first two cases come back
// under FENDREL-PLUGIN and the others under T1. Paths must match exactly: a trailing slash or a
// different capital is enough to miss.
TEST_F(HandlerTest, DispatcherFailures) {
  InstallGives({});
  const struct {
    std::string raw, expected;
  } cases[] = {
      {"", Failure("FENDREL-PLUGIN", "ErrorHandleRequest unable to receive request. Error EOF")},
      {"garbage\r\n\r\n",
       Failure("FENDREL-PLUGIN",
               "ErrorHandleRequest unable to receive request. Error malformed HTTP request "
               "\\\"garbage\\\"")},
      {Request("POST /fendrel/installBrevik", ""),
       Failure("T1", "ErrorHandleRequest failed to process request as AgentServiceURL is empty")},
      {Request("POST /fendrel/unknown"),
       Failure("T1", "ErrorHandleRequest Could not match to any route")},
      {Request("POST /fendrel/installBrevik/"),
       Failure("T1", "ErrorHandleRequest Could not match to any route")},
      {Request("POST /fendrel/InstallBrevik"),
       Failure("T1", "ErrorHandleRequest Could not match to any route")},
      // No operation given for the route: its path matches nothing.
      {Request("POST /fendrel/moveAgent"),
       Failure("T1", "ErrorHandleRequest Could not match to any route")},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.raw), c.expected) << c.raw;
  EXPECT_FALSE(ran_);
  EXPECT_THAT(lines_->text,
              HasSubstr("FENDREL-PLUGIN handler/listener.cpp:"));  // the dispatcher's own lines
  EXPECT_THAT(lines_->text, HasSubstr(": ERROR  Request-Error ErrorHandleRequest Could not match"));
}

TEST_F(HandlerTest, RouteOutcomes) {
  protocol::Response own;
  own.Status = 200;
  own.TransactionID = "T1";
  own.Headers.SetKeyValue("Content-Type", "text/json");
  own.Body = "{}";
  const std::string ownBytes =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\nX-Request-Id: "
      "T1\r\n\r\n{}";
  // A response wins over an error beside it: it is sent unchanged and the error is just logged.
  // With neither, the answer is 204 and no body. An error alone gives the failure body, with a
  // general description and not the error's own text.
  const struct {
    protocol::HandleResult result;
    std::string expected;
    bool errorLogged;
  } cases[] = {
      {{own, std::nullopt}, ownBytes, false},
      {{own, fendrel::Error("partly failed")}, ownBytes, true},
      {{std::nullopt, std::nullopt},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Request-Id: T1\r\n\r\n",
       false},
      {{std::nullopt, fendrel::Error("failed")},
       Failure("T1", "ErrorHandleRequest no valid reponse from action"),
       true},
  };
  for (const auto& c : cases) {
    lines_->text.clear();
    InstallGives(c.result);
    // The query is no part of the path that is matched.
    EXPECT_EQ(Run(Request("POST /fendrel/installBrevik?x=1")), c.expected);
    EXPECT_TRUE(ran_);
    EXPECT_EQ(lines_->text.find("Route handle error") != std::string::npos, c.errorLogged);
  }
}

TEST_F(HandlerTest, ARouteThatThrowsIsAFailureOfItsActionWithTheStackLogged) {
  using Throw = std::function<void()>;
  // A standard exception is reported by its what() text, anything else, such as the thrown 7, as
  // an unknown exception. The action named in the answer follows from the route and not from the
  // exception.
  const struct {
    const char* path;
    Throw raise;
    std::string action;
    std::string fault;
  } cases[] = {
      {"/fendrel/installBrevik", [] { throw std::runtime_error("disk gone"); }, "install",
       "disk gone"},
      {"/fendrel/moveAgent", [] { throw std::bad_alloc(); }, "moveAgent", "std::bad_alloc"},
      {"/fendrel/moveAgent", [] { throw 7; }, "moveAgent", "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    lines_->text.clear();
    const auto raising = [&c](const handler::HandlerState&, protocol::Request&) {
      c.raise();
      return protocol::HandleResult{};
    };
    operations_.installBrevik = raising;
    operations_.moveAgent = raising;
    const std::string out = Run(Request(std::string("POST ") + c.path));
    EXPECT_THAT(out, HasSubstr(fmt::format("\"action\": \"{}\"", c.action)));
    EXPECT_THAT(out, HasSubstr("\"actionStatus\": \"failure\""));
    EXPECT_THAT(out, HasSubstr("ErrorHandleRequest action failed unexpectedly: " + c.fault));
    // The error line names the fault and the frames down to the dispatcher.
    const auto line = lines_->text.find("ERROR  Request-Error Route handle error Route-Fault\n");
    ASSERT_NE(line, std::string::npos) << lines_->text;
    EXPECT_NE(lines_->text.find("handler::handler::RunRoute", line), std::string::npos);
    EXPECT_NE(lines_->text.find(c.fault, line), std::string::npos);
  }
}

// The generated id is the clock's time cut to whole seconds: 12:08:15.1234567 becomes 12:08:15Z.
// The route, the response and the log must all carry the same one. GET works as well as POST,
// since the method plays no part in the match.
TEST_F(HandlerTest, AnyMethodAndAGeneratedTransactionID) {
  InstallGives({});
  EXPECT_THAT(Run("GET /fendrel/installBrevik HTTP/1.1\r\n" + std::string(kAgentURL) + "\r\n"),
              HasSubstr("X-Request-Id: 2025-12-09T12:08:15Z\r\n"));
  EXPECT_TRUE(ran_);
  EXPECT_EQ(seenTxn_, "2025-12-09T12:08:15Z");
  EXPECT_THAT(lines_->text, HasSubstr(" 2025-12-09T12:08:15Z handler/listener.cpp:"));
}

TEST_F(HandlerTest, TransactionIDFromAnyLetterCaseOrGeneratedWhenEmpty) {
  InstallGives({});
  EXPECT_THAT(Run("POST /fendrel/installBrevik HTTP/1.1\r\nx-request-id: 7\r\n" +
                  std::string(kAgentURL) + "\r\n"),
              HasSubstr("X-Request-Id: 7\r\n"));
  EXPECT_EQ(seenTxn_, "7");
  // A header that is present but empty counts as missing, so an id is generated from the clock.
  Run("POST /fendrel/installBrevik HTTP/1.1\r\nX-Request-Id: \r\n" + std::string(kAgentURL) +
      "\r\n");
  EXPECT_EQ(seenTxn_, "2025-12-09T12:08:15Z");
}

TEST_F(HandlerTest, AFailureAboutBytesThatAreNotTextStillHasItsBody) {
  // The target holds two bytes that are not UTF-8. The error text shows the first as a backslash
  // escape, and JSON doubles the backslash, hence the four in the literal below.
  const std::string written = Run("GET /\xff\xc3\r\n\r\n");
  EXPECT_THAT(written, HasSubstr("\"statusDescription\": \"ErrorHandleRequest unable to receive "
                                 "request. Error malformed HTTP request \\\"GET /\\\\xFF"));
}

TEST_F(HandlerTest, TheDebugLineMasksSecrets) {
  InstallGives({});
  Run(Request("POST /fendrel/installBrevik",
              std::string(kAgentURL) +
                  "Orvanta-Platform-Registration-Token: token-value\r\n"
                  "Orvanta-Platform-Proxy-Setting: eyUGIPTen45uTBZ7MvGcY9WzmOD0\r\n"
                  "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"));
  // The count is the length of the whole value: for Proxy-Authorization the word Basic with its
  // space makes 6 and the rest 12, which gives 18.
  EXPECT_THAT(lines_->text, HasSubstr("Orvanta-Platform-Registration-Token:[*** (11 bytes)]"));
  EXPECT_THAT(lines_->text, HasSubstr("Orvanta-Platform-Proxy-Setting:[*** (28 bytes)]"));
  EXPECT_THAT(lines_->text, HasSubstr("Proxy-Authorization:[*** (18 bytes)]"));
  for (const char* secret : {"token-value", "eyUGIPTen45uTBZ7MvGcY9WzmOD0", "dXNlcjpwYXNz"}) {
    EXPECT_EQ(lines_->text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HandlerTest, AFailedWriteIsReturned) {
  InstallGives({});
  std::istringstream in(Request("POST /fendrel/installBrevik"));
  std::ostringstream out;
  // A stream with badbit set refuses output, so the answer can't be written. This is the one
  // failure shown here that StartProcess returns instead of answering.
  out.setstate(std::ios::badbit);
  handler::HandlerState state;
  state.log = log_;
  state.cfg = &cfg_;
  handler::handler dispatcher(state, operations_, in, out, [] { return kNow; });
  EXPECT_FALSE(dispatcher.StartProcess().has_value());
}

TEST_F(HandlerTest, ARouteWithoutAPathAnswersOnlyATargetWithoutOne) {
  // An empty configured path matches an empty target path and nothing more. A target of scheme and
  // host alone has no path and so reaches the route, while an ordinary path doesn't.
  cfg_.pluginPath.installBrevik.clear();
  InstallGives({});
  EXPECT_EQ(Run(Request("POST /fendrel/installBrevik")),
            Failure("T1", "ErrorHandleRequest Could not match to any route"));
  EXPECT_FALSE(ran_);
  EXPECT_THAT(Run(Request("POST http://agent")), HasSubstr("HTTP/1.1 204 No Content\r\n"));
  EXPECT_TRUE(ran_);
}

// The URL is searched without regard to letter case, for integration before qa, so integration-qa
// counts as INT. A URL with neither is PROD.
TEST(SetupEnvironment, Table) {
  const struct {
    std::string url, environment;
  } cases[] = {
      {"https://agent.integration.example", "INT"},
      {"https://AGENT.QA.EXAMPLE", "QA"},
      {"https://agent.example", "PROD"},
      {"https://integration-qa.example", "INT"},
  };
  for (const auto& c : cases) {
    fendrel::model::PluginConfig cfg;
    handler::setupEnvironment(cfg, c.url);
    EXPECT_EQ(cfg.Environment, c.environment) << c.url;
    // The URL must be stored in the field of its own environment, with its capitals kept, as the
    // second row shows.
    const std::string& url = c.environment == "INT"  ? cfg.IntURL
                             : c.environment == "QA" ? cfg.QaURL
                                                     : cfg.ProdURL;
    EXPECT_EQ(url, c.url);
  }
}

TEST(Notification, JSONLeavesOutEmptyOptionalFields) {
  handler::SetupInstallNotification n;
  n.Action = "reinstall";
  n.ActionStatus = "success";
  n.StatusDescription = "done <&>";
  auto bare = handler::createStatusResponse("T", n, kNow);
  EXPECT_EQ(*bare.Body,
            "{\n"
            "   \"createdBy\": \"/agent/plugin/fendrel-plugin\",\n"
            "   \"name\": \"agentInstallNotification\",\n"
            "   \"type\": \"agentInstallNotification\",\n"
            "   \"ProductName\": \"BrevikLegacyAgent\",\n"
            "   \"action\": \"reinstall\",\n"
            "   \"actionStatus\": \"success\",\n"
            "   \"statusDescription\": \"done \\u003c\\u0026\\u003e\",\n"
            "   \"agentTimestampUTC\": \"2025-12-09T12:08:15.1234567Z\",\n"
            "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
  n.LegacyRegID = "REG";
  n.CurrentMD5 = "new";
  n.OldMD5 = "old";
  auto full = handler::createStatusResponse("T", n, kNow);
  EXPECT_THAT(*full.Body, HasSubstr("\"statusDescription\": \"done \\u003c\\u0026\\u003e\",\n"
                                    "   \"LegacyRegID\": \"REG\",\n"
                                    "   \"agentTimestampUTC\": \"2025-12-09T12:08:15.1234567Z\",\n"
                                    "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
                                    "   \"currentMD5\": \"new\",\n"
                                    "   \"oldMD5\": \"old\"\n}\n"));
}

TEST(Notification, BytesThatAreNotUTF8StillGoOutInTheBody) {
  handler::SetupInstallNotification n;
  n.Action = "install";
  // The literal is split because a hex escape takes in all the hex digits that follow: in
  // \xfcberpr the b and the e would become part of the number.
  n.StatusDescription =
      "Ordner \xfc"
      "berpr\xfc"
      "fen";  // a local code page
  auto response = handler::createStatusResponse("T", n, kNow);
  EXPECT_EQ(response.Status, 200);
  ASSERT_TRUE(response.Body.has_value());
  // Each of the two bad bytes has become U+FFFD, which is EF BF BD in UTF-8, and the text around
  // them is kept.
  EXPECT_THAT(*response.Body, HasSubstr("\"statusDescription\": \"Ordner "
                                        "\xef\xbf\xbd"
                                        "berpr\xef\xbf\xbd"
                                        "fen\""));
}

TEST(Notification, RegenerationHasItsOwnName) {
  handler::SetupInstallNotification n;
  // The action decides the name: this one replaces agentInstallNotification in the name, the type
  // and both path headers.
  n.Action = "reGenerateRegID";
  auto response = handler::createStatusResponse("T", n, kNow);
  EXPECT_EQ(response.Headers.GetKeyValue("Orvanta-Plugin-Path"), "/reGenerateRegID");
  EXPECT_EQ(response.Headers.GetKeyValue("Orvanta-Plugin-Broker-Path"), "/reGenerateRegID");
  EXPECT_THAT(*response.Body, HasSubstr("\"name\": \"reGenerateRegID\",\n   \"type\": "
                                        "\"reGenerateRegID\","));
}

}  // namespace

namespace {

TEST(RegenerateRoute, TheForcedRegisterIdIsTheEndpointAndTheSecondsSince1970) {
  // The 999 milliseconds test the rounding: the time is cut down to 1700000000 and not rounded up
  // to 1700000001.
  const std::chrono::system_clock::time_point at{std::chrono::seconds(1'700'000'000) + 999ms};
  EXPECT_EQ(handler::ForcedRegisterID("E1", at), "E1_1700000000");
  EXPECT_EQ(handler::ForcedRegisterID("", at), "_1700000000");
}

}  // namespace
