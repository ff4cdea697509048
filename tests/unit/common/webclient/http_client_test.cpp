// The clients against real servers: the test package server, tinyproxy, and
// a port nobody listens on.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/webclient/circuit_breaker.hpp"
#include "common/webclient/client.hpp"
#include "common/webclient/factory.hpp"
#include "common/webclient/tracing.hpp"
#include "platform/registry.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/package_server.hpp"
#include "support/tinyproxy.hpp"

namespace fendrel {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "TRACING_ENABLED"}) {
      ::unsetenv(name);
    }
    test::WriteText(root_ / "small.txt", "hello, world\n");
    test::WriteText(root_ / "big.bin", std::string(1 << 20, 'x'));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static http::Request Get(const std::string& url) { return http::NewRequest("GET", url).value(); }

  std::filesystem::path root_ = test::ScratchFolder("http-client");
};

TEST_F(HttpClientTest, AnyStatusIsAResponseAndTheBodyComesWhole) {
  test::PackageServer server(root_);
  auto service = webclient::ClientFactoryImpl().GetClientServiceByType(0, {});
  for (const auto& [path, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/files/small.txt", 200, "hello, world\n"},
           {"/status/503/x", 503, "status 503"},
           {"/files/missing", 404, ""}}) {
    SCOPED_TRACE(path);
    const http::Exchange exchange = service->Do(Get(server.Url(path)));
    EXPECT_FALSE(exchange.error.has_value()) << exchange.error->Text();
    ASSERT_TRUE(exchange.response.has_value());
    EXPECT_EQ(exchange.response->StatusCode, status);
    if (!body.empty()) {
      EXPECT_EQ(exchange.response->Body, body);
    }
  }
}

TEST_F(HttpClientTest, ALargeBodyIsReadToItsEndButOnlyItsStartIsKept) {
  test::PackageServer server(root_);
  // 100 MiB without taking the disk space.
  std::ofstream(root_ / "huge.bin").close();
  std::filesystem::resize_file(root_ / "huge.bin", 100 << 20);
  auto service = webclient::ClientFactoryImpl().GetClientServiceByType(0, {});
  for (const char* query : {"", "?answer=407", "?answer=500"}) {
    SCOPED_TRACE(query);
    const http::Exchange exchange =
        service->Do(Get(server.Url(std::string("/files/huge.bin") + query)));
    EXPECT_FALSE(exchange.error.has_value()) << exchange.error->Text();
    ASSERT_TRUE(exchange.response.has_value());
    EXPECT_EQ(exchange.response->Body.size(), http::kMaxBodyInMemory);
    EXPECT_EQ(exchange.response->Body.find_first_not_of('\0'), std::string::npos);
    EXPECT_TRUE(exchange.response->BodyTruncated);
  }
  // A body within the cap is whole and not marked.
  const http::Exchange small = service->Do(Get(server.Url("/files/big.bin")));
  ASSERT_TRUE(small.response.has_value());
  EXPECT_EQ(small.response->Body.size(), 1u << 20);
  EXPECT_FALSE(small.response->BodyTruncated);
}

TEST_F(HttpClientTest, SendsTheRequestAsItIsWithTheSameBodyBytes) {
  test::PackageServer server(root_);
  auto client = client::Basic({}, false);
  auto request = http::NewRequest("POST", server.Url("/echo"), std::string("a\0b{}", 5)).value();
  request.Header.Add("X-Trace", "one");
  const auto exchange = client->Do(request);
  ASSERT_FALSE(exchange.error.has_value()) << exchange.error->Text();
  const auto echo = nlohmann::json::parse(exchange.response->Body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], std::string("a\0b{}", 5));
  EXPECT_EQ(echo["headers"]["X-Trace"], "one");
  // Nothing of the library's own that the request did not ask for.
  EXPECT_FALSE(echo["headers"].contains("Accept"));
  EXPECT_FALSE(echo["headers"].contains("Content-Type"));
}

TEST_F(HttpClientTest, FailuresNameTheOperationTheAddressAndTheCause) {
  const int closed = test::ClosedPort();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  client::Config dead_proxy;
  dead_proxy.Proxy = {"127.0.0.1", closed, "", "", "http"};
  client::Config unknown_proxy;
  unknown_proxy.Proxy = {"nothing.invalid", 3128, "", "", "http"};
  test::PackageServer server(root_);

  struct Case {
    const char* name;
    client::Config config;
    std::string url;
    std::string text;  // the whole text, or the end of it after '*'
  };
  const std::vector<Case> cases = {
      {"refused",
       {},
       refused_url,
       "Get \"" + refused_url + "\": dial tcp " + address + ": connect: connection refused"},
      {"unknown host",
       {},
       "http://nothing.invalid/x",
       "Get \"http://nothing.invalid/x\": dial tcp: lookup nothing.invalid: no such host"},
      {"proxy refused", dead_proxy, server.Url("/files/small.txt"),
       "Get \"" + server.Url("/files/small.txt") + "\": proxyconnect tcp: dial tcp " + address +
           ": connect: connection refused"},
      {"unknown proxy", unknown_proxy, server.Url("/files/small.txt"),
       "Get \"" + server.Url("/files/small.txt") +
           "\": proxyconnect tcp: dial tcp: lookup nothing.invalid: no such host"},
      {"scheme",
       {},
       "ftp://127.0.0.1/x",
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exchange = client::TLS(c.config, false)->Do(Get(c.url));
    ASSERT_TRUE(exchange.error.has_value());
    EXPECT_FALSE(exchange.response.has_value());
    EXPECT_EQ(exchange.error->Text(), c.text);
  }
}

TEST_F(HttpClientTest, AHeaderThatWouldSplitTheRequestIsRefusedBeforeSending) {
  const auto log = root_ / "requests.log";
  test::PackageServer server(root_, {.log = log});
  const std::string url = server.Url("/echo");
  struct Case {
    std::string name, value, error;
  };
  const std::vector<Case> cases = {
      {"X-A", "v\r\nX-Injected: yes", "net/http: invalid header field value for \"X-A\""},
      {"X-B", std::string("v\0w", 3), "net/http: invalid header field value for \"X-B\""},
      {"X C", "v", "net/http: invalid header field name \"X C\""},
      {"X-D:", "v", "net/http: invalid header field name \"X-D:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Get(url);
    request.Header.Add(c.name, c.value);
    const auto exchange = client::Basic({}, false)->Do(request);
    ASSERT_TRUE(exchange.error.has_value());
    EXPECT_EQ(exchange.error->Text(), "Get \"" + url + "\": " + c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(log) && !test::ReadFile(log).empty());
}

// A proxy that takes each connection and drops it at once, with a reset.
class DroppingProxy {
 public:
  DroppingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[512];
        (void)::recv(connection, buffer, sizeof buffer, 0);
        const linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
      }
    });
  }
  ~DroppingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    worker_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread worker_;
};

TEST_F(HttpClientTest, AProxyThatDropsTheConnectionIsAProxyFailure) {
  DroppingProxy proxy;
  test::PackageServer secure(root_, {.tls = true});
  client::Config config;
  config.Proxy = {"127.0.0.1", proxy.port(), "", "", "http"};
  const auto exchange = client::TLS(config, false)->Do(Get(secure.Url("/files/small.txt")));
  ASSERT_TRUE(exchange.error.has_value());
  EXPECT_NE(exchange.error->Text().find("proxyconnect tcp: "), std::string::npos)
      << exchange.error->Text();
  EXPECT_TRUE(http::IsProxyError(exchange.error, exchange.response));
}

TEST_F(HttpClientTest, TheServiceReportsUnreachableServersAsOffline) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedPort()) + "/x";
  const auto exchange = webclient::ClientFactoryImpl().GetClientServiceByType(20, {})->Do(Get(url));
  ASSERT_TRUE(exchange.error.has_value());
  EXPECT_TRUE(
      exchange.error->Text().starts_with("ErrClientOffline : Get \"" + url + "\": dial tcp"))
      << exchange.error->Text();
}

TEST_F(HttpClientTest, TheMillisecondLimitTakesPrecedenceOverTheMinuteLimit) {
  test::PackageServer server(root_);
  webclient::ClientConfig config;
  config.TimeoutMinute = 60;
  config.TimeoutMillisecond = 300;
  // 1 MiB at 128 KiB a second takes 8 seconds.
  const auto exchange = webclient::ClientFactoryImpl()
                            .GetClientServiceByType(20, config)
                            ->Do(Get(server.Url("/files/big.bin?rate=131072")));
  ASSERT_TRUE(exchange.error.has_value());
  EXPECT_NE(exchange.error->Text().find("timeout"), std::string::npos) << exchange.error->Text();
  EXPECT_TRUE(exchange.error->Text().starts_with("ErrClientOffline : ")) << exchange.error->Text();
}

TEST_F(HttpClientTest, TheHandshakeLimitHoldsWithoutADialLimit) {
  test::SilentListener server;
  client::Config config;
  config.TLSHandshakeTimeoutSecond = 1;
  config.TimeoutMinute = 1;  // only so that a missing limit cannot hang the test
  const auto exchange =
      client::TLS(config, true)
          ->Do(Get("https://127.0.0.1:" + std::to_string(server.port()) + "/files/small.txt"));
  ASSERT_TRUE(exchange.error.has_value());
  EXPECT_TRUE(exchange.error->Text().ends_with(": net/http: TLS handshake timeout"))
      << exchange.error->Text();
}

TEST_F(HttpClientTest, ZeroLimitsLetASlowTransferFinish) {
  test::PackageServer server(root_);
  test::WriteText(root_ / "slow.bin", std::string(300000, 'y'));
  // About two seconds at this rate.
  const auto exchange = client::TLS({}, false)->Do(Get(server.Url("/files/slow.bin?rate=150000")));
  ASSERT_FALSE(exchange.error.has_value()) << exchange.error->Text();
  EXPECT_EQ(exchange.response->Body.size(), 300000u);
}

TEST_F(HttpClientTest, ASelfSignedServerIsAcceptedOnlyWithVerificationOff) {
  test::PackageServer server(root_, {.tls = true});
  const std::string url = server.Url("/files/small.txt");
  struct Case {
    const char* name;
    bool tls_client;
    bool validate;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"TLS, not validated", true, false, true},
                                         {"TLS, validated", true, true, false},
                                         // The basic client keeps the library's checks.
                                         {"basic, not validated", false, false, false}}) {
    SCOPED_TRACE(c.name);
    client::Config config;
    config.ValidateSSLCertificate = c.validate;
    auto client = c.tls_client ? client::TLS(config, false) : client::Basic(config, false);
    const auto exchange = client->Do(Get(url));
    EXPECT_EQ(exchange.error.has_value(), !c.accepted);
    if (c.accepted) {
      EXPECT_EQ(exchange.response->Body, "hello, world\n");
    } else {
      EXPECT_TRUE(exchange.error->Text().starts_with("Get \"" + url + "\": tls: "))
          << exchange.error->Text();
    }
  }
}

TEST_F(HttpClientTest, RedirectsStopAtTheTenthRequestOfAChain) {
  test::PackageServer server(root_);
  auto client = client::Basic({}, false);
  const auto nine = client->Do(Get(server.Url("/redirect/9/files/small.txt")));
  ASSERT_FALSE(nine.error.has_value()) << nine.error->Text();
  EXPECT_EQ(nine.response->Body, "hello, world\n");

  const auto ten = client->Do(Get(server.Url("/redirect/10/files/small.txt")));
  ASSERT_TRUE(ten.error.has_value());
  EXPECT_EQ(ten.error->Text(), "Get \"" + server.Url("/redirect/0/files/small.txt") +
                                   "\": stopped after 10 redirects");
  ASSERT_TRUE(ten.response.has_value());
  EXPECT_EQ(ten.response->StatusCode, 302);
}

TEST_F(HttpClientTest, ARedirectPolicyCanChangeTheNextRequest) {
  const auto log = root_ / "requests.log";
  test::PackageServer server(root_, {.log = log});
  auto service = webclient::ClientFactoryImpl().GetClientServiceByType(20, {});
  service->SetCheckRedirect([](http::Request& next, const std::vector<http::Request>& via) {
    next.Header.Set("X-Hop", std::to_string(via.size()));
    return std::optional<Error>();
  });
  const auto exchange = service->Do(Get(server.Url("/absolute-redirect/2/files/small.txt")));
  ASSERT_FALSE(exchange.error.has_value()) << exchange.error->Text();
  std::vector<std::string> hops;
  std::istringstream lines(test::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    hops.push_back(nlohmann::json::parse(line)["headers"].value("X-Hop", "-"));
  }
  EXPECT_EQ(hops, (std::vector<std::string>{"-", "1", "2"}));
}

TEST_F(HttpClientTest, EnvironmentProxyCarriesPlainAndTunnelledRequests) {
  test::Tinyproxy proxy({.user = "alice", .password = "s3cret"});
  test::PackageServer plain(root_);
  test::PackageServer secure(root_, {.tls = true});
  const std::string with_user = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", with_user.c_str(), 1);
  ::setenv("HTTPS_PROXY", with_user.c_str(), 1);
  EXPECT_EQ(client::TLS({}, false)->Do(Get(plain.Url("/files/small.txt"))).response->StatusCode,
            200);
  EXPECT_EQ(client::TLS({}, false)->Do(Get(secure.Url("/files/small.txt"))).response->StatusCode,
            200);

  // Without the user the proxy refuses: proof that the requests went through it.
  ::setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  const auto plain_refused = client::TLS({}, false)->Do(Get(plain.Url("/files/small.txt")));
  ASSERT_TRUE(plain_refused.response.has_value());
  EXPECT_EQ(plain_refused.response->StatusCode, 407);
  const auto tunnel_refused = client::TLS({}, false)->Do(Get(secure.Url("/files/small.txt")));
  ASSERT_TRUE(tunnel_refused.error.has_value());
  EXPECT_NE(tunnel_refused.error->Text().find("proxyconnect tcp: CONNECT answered 407"),
            std::string::npos)
      << tunnel_refused.error->Text();
  EXPECT_TRUE(http::IsProxyError(tunnel_refused.error, tunnel_refused.response));

  // NO_PROXY sends it direct; so does the without-proxy flag.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_EQ(client::TLS({}, false)->Do(Get(plain.Url("/files/small.txt"))).response->StatusCode,
            200);
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(client::TLS({}, true)->Do(Get(plain.Url("/files/small.txt"))).response->StatusCode,
            200);
}

TEST_F(HttpClientTest, ConfiguredProxyAuthenticatesWithItsUserAndPassword) {
  test::Tinyproxy proxy({.user = "bob", .password = "pa55"});
  test::PackageServer plain(root_);
  test::PackageServer secure(root_, {.tls = true});
  struct Case {
    const char* name;
    std::string password;
    bool tls;
    int status;  // 0: a proxyconnect error
  };
  for (const auto& c : std::vector<Case>{{"plain", "pa55", false, 200},
                                         {"tunnel", "pa55", true, 200},
                                         // tinyproxy answers wrong credentials with 401.
                                         {"plain, wrong password", "nope", false, 401},
                                         {"tunnel, wrong password", "nope", true, 0}}) {
    SCOPED_TRACE(c.name);
    client::Config config;
    config.Proxy = {"127.0.0.1", proxy.port(), "bob", c.password, "http"};
    const auto& server = c.tls ? secure : plain;
    const auto exchange = client::TLS(config, false)->Do(Get(server.Url("/files/small.txt")));
    if (c.status == 0) {
      ASSERT_TRUE(exchange.error.has_value());
      EXPECT_NE(exchange.error->Text().find("proxyconnect"), std::string::npos);
    } else {
      ASSERT_TRUE(exchange.response.has_value()) << exchange.error->Text();
      EXPECT_EQ(exchange.response->StatusCode, c.status);
    }
    EXPECT_EQ(http::IsProxyError(exchange.error, exchange.response), c.status != 200);
  }
}

TEST_F(HttpClientTest, ProxyAuthorizationGoesToTheProxyAndNeverToTheServer) {
  test::Tinyproxy proxy({.user = "bob", .password = "pa55"});
  const auto log = root_ / "requests.log";
  test::PackageServer server(root_, {.log = log});
  client::Config config;
  config.Proxy = {"127.0.0.1", proxy.port(), "", "", "http"};
  auto request = Get(server.Url("/echo"));
  request.Header.Add("Proxy-Authorization", "Basic Ym9iOnBhNTU=");  // bob:pa55
  const auto through = client::TLS(config, false)->Do(request);
  ASSERT_FALSE(through.error.has_value()) << through.error->Text();
  EXPECT_EQ(through.response->StatusCode, 200);
  // Sent direct, the header is dropped rather than shown to the server.
  const auto direct = client::TLS({}, true)->Do(request);
  ASSERT_FALSE(direct.error.has_value()) << direct.error->Text();
  EXPECT_EQ(test::ReadFile(log).find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(test::ReadFile(log).find("Ym9i"), std::string::npos);
}

TEST_F(HttpClientTest, SystemProxyComesFromTheUsersInternetSettings) {
  test::StandInMachine machine("system-proxy");
  test::Tinyproxy proxy({.user = "carol", .password = "x"});
  test::PackageServer server(root_);
  test::SetUserProxy(proxy.port());

  client::Config config;
  config.UseIEProxy = true;
  config.Proxy = {"127.0.0.1", test::ClosedPort(), "", "", "http"};  // ignored
  // The proxy's 407 shows the request went through it, flag or not.
  for (const bool without_proxy : {false, true}) {
    const auto exchange =
        client::TLS(config, without_proxy)->Do(Get(server.Url("/files/small.txt")));
    ASSERT_TRUE(exchange.response.has_value()) << exchange.error->Text();
    EXPECT_EQ(exchange.response->StatusCode, 407);
  }
  // Bypassed, the request goes direct.
  auto key = platform::RegistryKey::Open(
      platform::RegistryRoot::kCurrentUser,
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
      platform::RegistryAccess::kReadWrite, platform::RegistryView::k64);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SetString("ProxyOverride", "127.0.0.1").has_value());
  EXPECT_EQ(
      client::TLS(config, false)->Do(Get(server.Url("/files/small.txt"))).response->StatusCode,
      200);
}

TEST_F(HttpClientTest, WhenSystemProxyDiscoveryFailsTheRequestGoesDirect) {
  test::StandInMachine machine("system-proxy-unreadable");
  test::PackageServer server(root_);
  // The user's settings cannot be read at all.
  test::WriteText(machine.root() / "registry.json", "{not json");
  client::Config config;
  config.UseIEProxy = true;
  const auto exchange = client::TLS(config, false)->Do(Get(server.Url("/files/small.txt")));
  ASSERT_FALSE(exchange.error.has_value()) << exchange.error->Text();
  EXPECT_EQ(exchange.response->StatusCode, 200);
}

TEST_F(HttpClientTest, TracingWrapsAClientOnlyWhenEnabledTwice) {
  auto plain = client::Basic({}, false);
  tracing::Config xray{.Type = "xray", .Enabled = true};
  tracing::Config other{.Type = "zipkin", .Enabled = true};
  tracing::Config off{.Type = "xray", .Enabled = false};
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const tracing::Config* config;
    bool wrapped;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"variable unset", std::nullopt, &xray, false, std::nullopt},
      {"variable not true", "yes", &xray, false, std::nullopt},
      {"no record", "true", nullptr, false, std::nullopt},
      {"record disabled", "TRUE", &off, false, std::nullopt},
      {"other type", "True", &other, false, "tracing type zipkin is not a valid option"},
      {"xray", "true", &xray, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](const char*) { return c.variable; };
    auto traced = tracing::HTTPClient(c.config, plain, lookup);
    if (c.error) {
      ASSERT_FALSE(traced.has_value());
      EXPECT_EQ(traced.error().Text(), *c.error);
      continue;
    }
    ASSERT_TRUE(traced.has_value());
    EXPECT_EQ(*traced != plain, c.wrapped);
  }

  test::PackageServer server(root_);
  plain->Timeout = std::chrono::seconds(30);
  auto traced = tracing::HTTPClient(&xray, plain,
                                    [](const char*) { return std::optional<std::string>("true"); });
  ASSERT_TRUE(traced.has_value());
  EXPECT_EQ((*traced)->Timeout, std::chrono::seconds(30));
  const auto before = tracing::RecordedSegments().size();
  EXPECT_EQ((*traced)->Do(Get(server.Url("/status/503/x"))).response->StatusCode, 503);
  const auto segments = tracing::RecordedSegments();
  ASSERT_EQ(segments.size(), before + 1);
  EXPECT_EQ(segments.back().Name, "127.0.0.1");
  EXPECT_EQ(segments.back().StatusCode, 503);
}

TEST_F(HttpClientTest, AnEnabledBreakerOpensAfterSixFailuresInARow) {
  const auto log = root_ / "requests.log";
  test::PackageServer server(root_, {.log = log});
  const webclient::cbInfo info{.enabled = true};
  webclient::testing::SetCircuitBreaker("127.0.0.1", &info);
  auto service = webclient::ClientFactoryImpl().GetClientServiceByType(0, {});
  EXPECT_EQ(service->Do(Get(server.Url("/files/small.txt"))).response->StatusCode, 200);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(service->Do(Get(server.Url("/status/500/x"))).response->StatusCode, 500);
  }
  const auto rejected = service->Do(Get(server.Url("/files/small.txt")));
  webclient::testing::SetCircuitBreaker("127.0.0.1", nullptr);
  ASSERT_TRUE(rejected.error.has_value());
  EXPECT_EQ(rejected.error->Text(), "circuit breaker is open");
  // The rejected request never reached the server.
  const std::string requests = test::ReadFile(log);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 7);
}

}  // namespace
}  // namespace fendrel
