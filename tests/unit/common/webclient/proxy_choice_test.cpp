// Which proxy a request goes through, which failures are proxy failures, and
// which failures mean the machine is offline.

#include <gtest/gtest.h>

#include <map>

#include "common/webclient/client.hpp"
#include "common/webclient/factory.hpp"
#include "common/webclient/http.hpp"
#include "common/webclient/proxy.hpp"

namespace fendrel {
namespace {

// The parse result is unwrapped unchecked, so pass only text that parses; malformed input is
// tested through the functions under test instead.
http::URL Url(std::string_view text) {
  return http::ParseURL(text).value();
}

// Stands in for the process environment, so a row sees its own variables and nothing set on the
// machine. The map is moved into the closure, so the lookup stays valid after the argument is
// gone. A missing name gives nullopt, but a name set to "" gives an empty string, a difference the
// row "empty counts as unset" relies on. Names are compared by case, which keeps HTTP_PROXY and
// http_proxy apart.
http::EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Rows vary one input at a time against the same configured proxy. The flag yields kNone, not
// kEnvironment, so it shuts out the environment's proxy as well as the configured one. A
// configured proxy that is missing or does not parse is not an error: the choice moves on to the
// environment.
TEST(ProxyChoice, FollowsThePrecedenceOfSystemFlagConfiguredAndEnvironment) {
  using client::ProxySource;
  struct Case {
    const char* name;
    client::Proxy proxy;
    bool use_ie_proxy;
    bool without_proxy;
    ProxySource source;
    // Left empty in the other rows, where it is not compared.
    std::string url;  // for kConfigured
  };
  const client::Proxy configured{"proxy.example", 8080, "", "", "http"};
  const std::vector<Case> cases = {
      {"system proxy wins over a configured one", configured, true, false, ProxySource::kSystem,
       ""},
      {"system proxy wins over the flag", configured, true, true, ProxySource::kSystem, ""},
      {"the flag drops the configured proxy", configured, false, true, ProxySource::kNone, ""},
      {"configured, empty user information", configured, false, false, ProxySource::kConfigured,
       "http://proxy.example:8080/"},
      {"no address: environment",
       {"", 8080, "u", "p", "http"},
       false,
       false,
       ProxySource::kEnvironment,
       ""},
      {"empty protocol does not parse: environment",
       {"proxy.example", 8080, "", "", ""},
       false,
       false,
       ProxySource::kEnvironment,
       ""},
      {"blank in the address does not parse",
       {"proxy example", 8080, "", "", "http"},
       false,
       false,
       ProxySource::kEnvironment,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::Config config;
    config.Proxy = c.proxy;
    config.UseIEProxy = c.use_ie_proxy;
    const auto choice = client::ChooseProxy(config, c.without_proxy);
    EXPECT_EQ(choice.source, c.source);
    // The configured target is looked at only when it is the chosen source.
    if (c.source == ProxySource::kConfigured) {
      EXPECT_EQ(choice.configured.url, c.url);
      // Empty user information still goes with the proxy.
      ASSERT_TRUE(choice.configured.credentials.has_value());
      // The extra parentheses are needed: without them the preprocessor would split the macro's
      // arguments at the commas inside the pair.
      EXPECT_EQ(*choice.configured.credentials, (std::pair<std::string, std::string>{"", ""}));
    }
  }
}

// The password holds both '@' and ':', the characters that delimit user information in a URL.
// Carrying it as a separate pair keeps it unescaped and leaves the URL with host and port alone.
TEST(ProxyChoice, ConfiguredCredentialsTravelBesideTheUrl) {
  client::Config config;
  config.Proxy = {"10.0.0.5", 3128, "alice", "p@ss:word", "http"};
  const auto choice = client::ChooseProxy(config, false);
  ASSERT_EQ(choice.source, client::ProxySource::kConfigured);
  EXPECT_EQ(choice.configured.url, "http://10.0.0.5:3128/");
  EXPECT_EQ(*choice.configured.credentials,
            (std::pair<std::string, std::string>{"alice", "p@ss:word"}));
  // The function hands out the same target for every URL.
  auto target = client::ProxyFunction(choice)(Url("https://anything.example/x"));
  // There are two layers here: the outer has_value() says the function did not fail, and the inner
  // value() below says that it named a proxy.
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->value(), choice.configured);
}

// Each row gives the whole environment for one URL, so the scheme, the spelling of the variable
// and the exclusion list can be checked separately.
TEST(EnvironmentProxy, PicksTheVariableOfTheSchemeAndHonoursNoProxy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    // nullopt means no proxy for this URL, which is a success and not an error.
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "http://a.example/", std::nullopt},
      {"http uses HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1/"},
      {"lower-case variable", {{"http_proxy", "http://p:2"}}, "http://a.example/", "http://p:2/"},
      {"upper case first",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       "http://a.example/",
       "http://p:1/"},
      {"empty counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://p:2"}},
       "http://a.example/",
       "http://p:2/"},
      {"https uses HTTPS_PROXY only",
       {{"HTTP_PROXY", "http://p:1"}},
       "https://a.example/",
       std::nullopt},
      {"https proxy", {{"HTTPS_PROXY", "http://p:3"}}, "https://a.example/", "http://p:3/"},
      {"no scheme is http", {{"HTTP_PROXY", "p:4"}}, "http://a.example/", "http://p:4/"},
      {"NO_PROXY exact host",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "a.example"}},
       "http://a.example/",
       std::nullopt},
      {"NO_PROXY host covers subdomains",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "example"}},
       "http://a.example/",
       std::nullopt},
      {"NO_PROXY is no substring match",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "ample"}},
       "http://a.example/",
       "http://p:4/"},
      {"dot entry: subdomains only",
       {{"HTTP_PROXY", "p:4"}, {"no_proxy", ".example"}},
       "http://example/",
       "http://p:4/"},
      {"dot entry matches a subdomain",
       {{"HTTP_PROXY", "p:4"}, {"no_proxy", " x.y , .example "}},
       "http://A.Example/",
       std::nullopt},
      {"port entry, same port",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example:8080/",
       std::nullopt},
      {"port entry, other port",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example/",
       "http://p:4/"},
      {"port entry, default port",
       {{"HTTPS_PROXY", "p:4"}, {"NO_PROXY", "a.example:443"}},
       "https://a.example/",
       std::nullopt},
      {"star", {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "*"}}, "http://a.example/", std::nullopt},
      {"address entry",
       {{"HTTP_PROXY", "p:4"}, {"NO_PROXY", "127.0.0.1"}},
       "http://127.0.0.1:9/",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = http::EnvironmentProxy(Url(c.url), Env(c.env));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    // Compares optional with optional, so an expected nullopt also fails the row if a proxy was
    // returned.
    EXPECT_EQ(*proxy, c.proxy);
  }
}

// A set but malformed variable must surface as an error; treating it as unset would quietly send
// the request without the proxy.
TEST(EnvironmentProxy, AValueThatIsNoUrlIsAnError) {
  auto proxy =
      http::EnvironmentProxy(Url("http://a.example/"), Env({{"HTTP_PROXY", "http://a b"}}));
  ASSERT_FALSE(proxy.has_value());
  // Only the start is pinned: the prefix and the quoted value. The parser's own reason follows and
  // may vary.
  EXPECT_TRUE(proxy.error().Text().starts_with("invalid proxy address: parse \"http://a b\""))
      << proxy.error().Text();
}

// Error and response are judged independently, and either is enough. A 407 counts even when the
// error beside it is of another sort, and a proxy failure counts with no response at all.
TEST(IsProxyError, AProxyFailureOrAProxyStatus) {
  using http::FailureKind;
  // Builds an error that carries a typed failure, so the rows can set the kind and the wording
  // against each other. The type has to remain reachable through WrapError for the wrapped row to
  // hold.
  const auto failure = [](FailureKind kind, std::string text) {
    return Error(std::make_shared<http::ExchangeFailure>(kind, std::move(text)));
  };
  struct Case {
    const char* name;
    std::optional<Error> error;
    std::optional<int> status;
    bool expected;
  };
  // The accepted statuses are a fixed set, not a range: 504 is in it while 502 and 404 are not.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"407 response", std::nullopt, 407, true},
      {"404 response", std::nullopt, 404, false},
      {"305", std::nullopt, 305, true},
      {"401", std::nullopt, 401, true},
      {"403", std::nullopt, 403, true},
      {"504", std::nullopt, 504, true},
      {"502", std::nullopt, 502, false},
      // The kind decides, whatever the words.
      {"proxy failure, no response", failure(FailureKind::kProxy, "Get \"u\": refused"),
       std::nullopt, true},
      {"proxy failure wrapped",
       WrapError(failure(FailureKind::kProxy, "Get \"u\": refused"), "download failed"),
       std::nullopt, true},
      {"other failure that mentions a proxy",
       failure(FailureKind::kOther, "Get \"u\": proxyconnect tcp: refused"), std::nullopt, false},
      {"untyped error that mentions a proxy", Error("proxyconnect tcp: refused"), std::nullopt,
       false},
      {"other error with a 407 response", Error("stopped after 10 redirects"), 407, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<http::Response> response;
    // Without a status the response stays empty, so the function sees no response rather than one
    // with status 0.
    if (c.status) response = http::Response{.StatusCode = *c.status};
    EXPECT_EQ(http::IsProxyError(c.error, response), c.expected);
  }
}

// Matching is by plain text and case: "Timeout" is not a sign, while " timeout" inside a longer
// message is. The row with "100%" and "{}" would come out altered if the cause were ever used as a
// format string.
TEST(CheckOffline, MarksTheFiveSignsOfBeingOfflineLiterally) {
  struct Case {
    const char* cause;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"Get \"http://h/\": dial tcp: lookup h: no such host", true},
      {"Get \"http://h/\": dial tcp 127.0.0.1:9: connect: connection refused", true},
      {"read tcp 1.2.3.4:80: connection was aborted", true},
      {"read tcp 1.2.3.4:80: connection was forcibly closed", true},
      {"dial tcp 1.2.3.4:80: i/o timeout", true},
      // The markers after the first keep their leading blank.
      {"connection refused", false},
      {"x:connection refused", false},
      {"Timeout", false},
      {"server returned 404 Not Found", false},
      {"100% timeout {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const Error result = webclient::checkOffline(Error(c.cause));
    if (c.offline) {
      EXPECT_EQ(result.Text(), std::string("ErrClientOffline : ") + c.cause);
      // The original error must stay in the chain under the new text, so callers can still reach
      // the cause.
      ASSERT_NE(result.Unwrap(), nullptr);
      EXPECT_EQ(result.Unwrap()->Text(), c.cause);
    } else {
      // An error that is no offline sign keeps its text, without the prefix.
      EXPECT_EQ(result.Text(), c.cause);
    }
  }
}

// Every number is different, so two settings copied into each other's place fail the comparison. A
// new numeric setting should get its own value here too.
TEST(ToBuilderConfig, CopiesTheSettingsAndMapsTheProxy) {
  webclient::ClientConfig config;
  config.MaxIdleConns = 1;
  config.MaxIdleConnsPerHost = 2;
  config.IdleConnTimeoutMinute = 3;
  config.TimeoutMinute = 4;
  config.TimeoutMillisecond = 5;
  config.DialTimeoutSecond = 6;
  config.DialKeepAliveSecond = 7;
  config.TLSHandshakeTimeoutSecond = 8;
  config.ExpectContinueTimeoutSecond = 9;
  config.UseIEProxy = true;
  config.ValidateSSLCertificate = true;
  config.ProxySetting = {"10.1.1.1", 3128, "u", "p", "http"};
  config.TracingConfig = tracing::Config{.Type = "xray", .Enabled = true};
  const client::Config out = webclient::ToBuilderConfig(config);
  // MaxConnsPerHost is never set above, and the final 0 pins what it is then.
  EXPECT_EQ(std::tuple(out.MaxIdleConns, out.MaxIdleConnsPerHost, out.IdleConnTimeoutMinute,
                       out.TimeoutMinute, out.TimeoutMillisecond, out.DialTimeoutSecond,
                       out.DialKeepAliveSecond, out.TLSHandshakeTimeoutSecond,
                       out.ExpectContinueTimeoutSecond, out.MaxConnsPerHost),
            std::tuple(1, 2, 3, 4, 5, 6, 7, 8, 9, 0));
  EXPECT_TRUE(out.UseIEProxy);
  EXPECT_TRUE(out.ValidateSSLCertificate);
  EXPECT_EQ(std::tuple(out.Proxy.Address, out.Proxy.Port, out.Proxy.UserName, out.Proxy.Password,
                       out.Proxy.Protocol),
            std::tuple("10.1.1.1", 3128, "u", "p", "http"));
  // The result holds tracing through a pointer, so it is checked before it is followed.
  ASSERT_NE(out.TracingConfig, nullptr);
  EXPECT_EQ(out.TracingConfig->Type, "xray");
}

TEST(NewRequest, NeedsAnAbsoluteUrlAndATokenMethod) {
  struct Case {
    const char* method;
    const char* url;
    // nullopt means the request is accepted; otherwise this is the complete error text.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"GET", "http://a.example/x?y=1", std::nullopt},
      {"GET", "/relative", "parse \"/relative\": missing protocol scheme"},
      {"GET", "a.example/x", "parse \"a.example/x\": missing protocol scheme"},
      {"GET", "", "parse \"\": missing protocol scheme"},
      {"BAD METHOD", "http://a.example/", "net/http: invalid method \"BAD METHOD\""},
      {"", "http://a.example/", "net/http: invalid method \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    auto request = http::NewRequest(c.method, c.url);
    if (!c.error) {
      EXPECT_TRUE(request.has_value());
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().Text(), *c.error);
    }
  }
}

}  // namespace
}  // namespace fendrel
