// The test package server and the tinyproxy fixture, driven by a plain HTTP client:
// what the download tests rely on them to do.

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/package_server.hpp"
#include "support/tinyproxy.hpp"

namespace fendrel::test {
namespace {

// Digests of "abc".
constexpr const char* kAbcMd5 = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Bigger than a few pieces of the server, and every byte tells where it is.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

class PackageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ScratchFolder("package-server");
    root_ = folder_ / "root";
    std::filesystem::create_directories(root_ / "sub");
    WriteText(root_ / "abc.txt", "abc");
    WriteText(root_ / "big.bin", big_);
    WriteText(root_ / "empty", "");
    WriteText(root_ / "sub" / "nested.txt", "nested");
    WriteText(root_ / "published.zip", "zip");
    WriteText(root_ / "published.zip.MD5", "wrong\n");
    WriteText(root_ / "published.zip.NONE", "none");
    WriteText(folder_ / "secret.txt", "secret");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static httplib::Client Client(const PackageServer& server) {
    httplib::Client client(server.Url(""));
    client.enable_server_certificate_verification(false);
    return client;
  }

  const std::string big_ = Pattern(200 * 1024);
  std::filesystem::path folder_;
  std::filesystem::path root_;
};

std::vector<nlohmann::json> LogLines(const std::filesystem::path& log) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(ReadFile(log));
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(PackageServerTest, AnswersEachRoute) {
  PackageServer server(root_);
  const std::string size = std::to_string(big_.size());
  struct Case {
    std::string name;
    std::string path;
    httplib::Headers request_headers;
    int status;
    std::optional<std::string> body;  // nothing: not checked
    std::map<std::string, std::string> headers;
    bool head = false;
  };
  const std::vector<Case> cases = {
      {"whole file",
       "/files/abc.txt",
       {},
       200,
       "abc",
       {{"Accept-Ranges", "bytes"}, {"Content-Length", "3"}}},
      {"nested file", "/files/sub/nested.txt", {}, 200, "nested", {}},
      {"empty file", "/files/empty", {}, 200, "", {{"Content-Length", "0"}}},
      {"head", "/files/big.bin", {}, 200, "", {{"Content-Length", size}}, true},
      {"closed range",
       "/files/big.bin",
       {{"Range", "bytes=70000-70009"}},
       206,
       big_.substr(70000, 10),
       {{"Content-Range", "bytes 70000-70009/" + size}, {"Content-Length", "10"}}},
      {"open range",
       "/files/big.bin",
       {{"Range", "bytes=1000-"}},
       206,
       big_.substr(1000),
       {{"Content-Range", "bytes 1000-" + std::to_string(big_.size() - 1) + "/" + size}}},
      {"range past the end is cut to it",
       "/files/abc.txt",
       {{"Range", "bytes=1-99"}},
       206,
       "bc",
       {{"Content-Range", "bytes 1-2/3"}}},
      {"last bytes",
       "/files/big.bin",
       {{"Range", "bytes=-10"}},
       206,
       big_.substr(big_.size() - 10),
       {{"Content-Range", "bytes " + std::to_string(big_.size() - 10) + "-" +
                              std::to_string(big_.size() - 1) + "/" + size}}},
      {"last bytes past the start are the whole file",
       "/files/abc.txt",
       {{"Range", "bytes=-99"}},
       206,
       "abc",
       {{"Content-Range", "bytes 0-2/3"}}},
      {"no last bytes", "/files/abc.txt", {{"Range", "bytes=-0"}}, 416, std::nullopt, {}},
      {"a list of ranges gets the whole file",
       "/files/abc.txt",
       {{"Range", "bytes=0-0,2-2"}},
       200,
       "abc",
       {{"Content-Range", ""}}},
      {"range at the end",
       "/files/big.bin",
       {{"Range", "bytes=" + size + "-"}},
       416,
       std::nullopt,
       {{"Content-Range", "bytes */" + size}}},
      {"paced range",
       "/files/big.bin?rate=400000",
       {{"Range", "bytes=5-60004"}},
       206,
       big_.substr(5, 60000),
       {}},
      {"missing file", "/files/nothing.zip", {}, 404, std::nullopt, {}},
      {"parent folder", "/files/../secret.txt", {}, 400, std::nullopt, {}},
      {"encoded parent folder", "/files/sub/%2e%2e/%2E%2E/secret.txt", {}, 400, std::nullopt, {}},
      {"absolute path", "/files//etc/passwd", {}, 400, std::nullopt, {}},
      {"MD5", "/files/abc.txt.MD5", {}, 200, kAbcMd5, {{"Content-Type", "text/plain"}}},
      {"SHA1", "/files/abc.txt.SHA1", {}, 200, kAbcSha1, {}},
      {"SHA256", "/files/abc.txt.SHA256", {}, 200, kAbcSha256, {}},
      {"published digest first", "/files/published.zip.MD5", {}, 200, "wrong\n", {}},
      {"no digest of a missing file", "/files/nothing.zip.MD5", {}, 404, std::nullopt, {}},
      {"NONE never made", "/files/abc.txt.NONE", {}, 404, std::nullopt, {}},
      {"NONE published", "/files/published.zip.NONE", {}, 200, "none", {}},
      {"disposition",
       "/files/abc.txt?disposition=agent%201.zip",
       {},
       200,
       "abc",
       {{"Content-Disposition", "attachment; filename=\"agent 1.zip\""}}},
      {"status parameter", "/files/abc.txt?status=503", {}, 503, "status 503", {}},
      {"status path", "/status/407/files/abc.txt.MD5", {}, 407, "status 407", {}},
      {"redirect",
       "/redirect/2/files/abc.txt?disposition=a",
       {},
       302,
       std::nullopt,
       {{"Location", "/redirect/1/files/abc.txt?disposition=a"}}},
      {"redirect end", "/redirect/0/files/abc.txt.SHA1", {}, 200, kAbcSha1, {}},
      {"absolute redirect",
       "/absolute-redirect/1/files/abc.txt?status=500",
       {},
       302,
       std::nullopt,
       {{"Location", server.Url("/absolute-redirect/0/files/abc.txt?status=500")}}},
      {"unknown route", "/nothing", {}, 404, std::nullopt, {}},
  };
  auto client = Client(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        c.head ? client.Head(c.path, c.request_headers) : client.Get(c.path, c.request_headers);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.body) {
      EXPECT_EQ(result->body, *c.body);
    }
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(result->get_header_value(name), value) << name;
    }
  }
}

// What a range answer sends counts, per file, and the switch that ignores
// ranges, server-wide or for one file.
TEST_F(PackageServerTest, CountsTheBytesOfEachFileAndIgnoresRangesWhenTold) {
  PackageServer server(root_);
  auto client = Client(server);
  ASSERT_TRUE(client.Get("/sent?reset=1"));
  ASSERT_TRUE(client.Get("/files/big.bin", {{"Range", "bytes=100-199"}}));
  ASSERT_TRUE(client.Get("/files/big.bin", {{"Range", "bytes=-50"}}));
  ASSERT_TRUE(client.Get("/files/abc.txt"));
  ASSERT_TRUE(client.Get("/files/abc.txt.MD5"));
  ASSERT_TRUE(client.Get("/files/nothing.zip"));  // an error page is no file's bytes
  auto sent = client.Get("/sent?reset=1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(nlohmann::json::parse(sent->body),
            nlohmann::json({{"big.bin", 150}, {"abc.txt", 3}, {"abc.txt.MD5", 32}}));
  sent = client.Get("/sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(nlohmann::json::parse(sent->body), nlohmann::json::object());

  WriteText(root_ / "big.bin.ignore-ranges", "");
  auto whole = client.Get("/files/big.bin", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, big_);
  auto ranged = client.Get("/files/abc.txt", {{"Range", "bytes=1-1"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);

  PackageServer ignoring(root_, {.ignore_ranges = true});
  auto other = Client(ignoring);
  ranged = other.Get("/files/abc.txt", {{"Range", "bytes=1-1"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, "abc");
  EXPECT_EQ(ranged->get_header_value("Accept-Ranges"), "");
}

TEST_F(PackageServerTest, CutClosesTheConnectionAfterThatManyBytes) {
  PackageServer server(root_);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}, std::size_t{300 * 1024 + 1}}) {
    SCOPED_TRACE(cut);
    auto client = Client(server);
    std::string received;
    const auto result =
        client.Get("/files/big.bin?cut=" + std::to_string(cut), [&](const char* data, size_t n) {
          received.append(data, n);
          return true;
        });
    if (cut < big_.size()) {
      EXPECT_FALSE(result);  // fewer bytes than announced
      EXPECT_EQ(received, big_.substr(0, cut));
    } else {
      ASSERT_TRUE(result) << httplib::to_string(result.error());
      EXPECT_EQ(received, big_);
    }
  }
}

TEST_F(PackageServerTest, HoldKeepsTheTransferWaitingForItsFile) {
  PackageServer server(root_);
  const auto release = folder_ / "release";
  std::mutex mutex;
  std::condition_variable arrived;
  std::string received;
  std::optional<httplib::Result> result;
  std::thread transfer([&] {
    auto client = Client(server);
    result.emplace(
        client.Get("/files/big.bin?hold=" + httplib::detail::encode_query_param(release.string()),
                   [&](const char* data, size_t n) {
                     const std::lock_guard lock(mutex);
                     received.append(data, n);
                     arrived.notify_all();
                     return true;
                   }));
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return received.size() >= 64 * 1024; }));
  }
  // Whatever the server would send without waiting arrives in this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 64u * 1024);
  }
  WriteText(release, "");
  transfer.join();
  ASSERT_TRUE(*result) << httplib::to_string(result->error());
  EXPECT_EQ(received, big_);
}

TEST_F(PackageServerTest, EchoAndLogShowTheRequestAsReceived) {
  const auto log = folder_ / "requests.log";
  PackageServer server(root_, {.log = log});
  auto client = Client(server);

  const auto echoed =
      client.Post("/echo?x=1", {{"X-Probe", "probe value"}}, "payload", "text/plain");
  ASSERT_TRUE(echoed) << httplib::to_string(echoed.error());
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(echoed->get_header_value("Content-Type"), "application/json");
  const auto echo = nlohmann::json::parse(echoed->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?x=1");
  EXPECT_EQ(echo["headers"]["X-Probe"], "probe value");
  EXPECT_EQ(echo["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(echo["body"], "payload");

  // A body that is not UTF-8 is shown with replacement characters, not refused.
  const auto binary = client.Put("/echo", "\xff\xfe", "application/octet-stream");
  ASSERT_TRUE(binary) << httplib::to_string(binary.error());
  EXPECT_EQ(binary->status, 200);
  EXPECT_EQ(nlohmann::json::parse(binary->body)["body"], "\xef\xbf\xbd\xef\xbf\xbd");

  // A chain of exactly nine redirects, each one a request of its own.
  client.set_follow_location(true);
  const auto followed = client.Get("/redirect/9/files/abc.txt.MD5", {{"X-Probe", "chain"}});
  ASSERT_TRUE(followed) << httplib::to_string(followed.error());
  EXPECT_EQ(followed->body, kAbcMd5);

  const auto lines = LogLines(log);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], echo);
  EXPECT_EQ(lines[1]["method"], "PUT");
  for (int hop = 0; hop <= 9; ++hop) {
    const auto& line = lines[static_cast<std::size_t>(hop) + 2];
    EXPECT_EQ(line["target"], "/redirect/" + std::to_string(9 - hop) + "/files/abc.txt.MD5");
    EXPECT_EQ(line["headers"]["X-Probe"], "chain");
  }
}

TEST_F(PackageServerTest, ServesHttpsWithItsOwnCertificate) {
  PackageServer server(root_, {.tls = true});
  EXPECT_EQ(server.Url("/x"), "https://127.0.0.1:" + std::to_string(server.port()) + "/x");
  auto client = Client(server);
  const auto file = client.Get("/files/abc.txt.SHA256");
  ASSERT_TRUE(file) << httplib::to_string(file.error());
  EXPECT_EQ(file->body, kAbcSha256);
  const auto redirect = client.Get("/absolute-redirect/3/files/abc.txt");
  ASSERT_TRUE(redirect) << httplib::to_string(redirect.error());
  EXPECT_EQ(redirect->get_header_value("Location"),
            server.Url("/absolute-redirect/2/files/abc.txt"));

  // Nobody trusts a certificate made at start.
  httplib::Client checking(server.Url(""));
  checking.enable_server_certificate_verification(true);
  EXPECT_FALSE(checking.Get("/files/abc.txt"));
}

TEST_F(PackageServerTest, ClosedPortRefusesConnections) {
  httplib::Client client("127.0.0.1", ClosedPort());
  const auto result = client.Get("/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), httplib::Error::Connection);
}

TEST_F(PackageServerTest, TinyproxyForwardsAndTunnels) {
  PackageServer plain(root_);
  PackageServer secure(root_, {.tls = true});
  Tinyproxy open;
  Tinyproxy guarded({.user = "tester", .password = "s3cret"});
  EXPECT_EQ(guarded.Url(), "http://127.0.0.1:" + std::to_string(guarded.port()));

  struct Case {
    std::string name;
    const Tinyproxy& proxy;
    bool https;
    bool credentials;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain request", open, false, false, 200},
      {"tunnel", open, true, false, 200},
      {"plain request without credentials", guarded, false, false, 407},
      {"plain request with credentials", guarded, false, true, 200},
      {"tunnel without credentials", guarded, true, false, 407},
      {"tunnel with credentials", guarded, true, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<httplib::Result> result;
    if (c.https && c.status == 407) {
      // The client's own tunnel never returns from a refusal: ask for one by hand.
      httplib::Client client(c.proxy.Url());
      httplib::Request request;
      request.method = "CONNECT";
      request.path = "127.0.0.1:" + std::to_string(secure.port());
      result.emplace(client.send(request));
    } else if (c.https) {
      // The client asks the proxy for a tunnel to the server's port and speaks TLS in it.
      auto client = Client(secure);
      client.set_proxy("127.0.0.1", c.proxy.port());
      if (c.credentials) client.set_proxy_basic_auth("tester", "s3cret");
      result.emplace(client.Get("/files/abc.txt"));
    } else {
      // The request goes to the proxy itself, naming the server in its target.
      httplib::Client client(c.proxy.Url());
      httplib::Headers headers;
      if (c.credentials) headers.emplace("Proxy-Authorization", "Basic dGVzdGVyOnMzY3JldA==");
      result.emplace(client.Get(plain.Url("/files/abc.txt"), headers));
    }
    ASSERT_TRUE(*result) << httplib::to_string(result->error()) << "\n" << c.proxy.LogText();
    EXPECT_EQ((*result)->status, c.status) << c.proxy.LogText();
    if (c.status == 200) {
      EXPECT_EQ((*result)->body, "abc");
    }
  }

  // The server sees the request the client made, without a Via header.
  httplib::Client client(open.Url());
  const auto echoed = client.Get(plain.Url("/echo?through=proxy"), {{"X-Probe", "proxied"}});
  ASSERT_TRUE(echoed) << httplib::to_string(echoed.error());
  const auto echo = nlohmann::json::parse(echoed->body);
  EXPECT_EQ(echo["target"], "/echo?through=proxy");
  EXPECT_EQ(echo["headers"]["X-Probe"], "proxied");
  EXPECT_FALSE(echo["headers"].contains("Via"));
}

}  // namespace
}  // namespace fendrel::test
