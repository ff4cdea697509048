#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/protocol/content_type.hpp"
#include "common/protocol/request_reader.hpp"
#include "common/protocol/response_writer.hpp"
#include "common/protocol/server.hpp"

namespace {

namespace protocol = fendrel::protocol;
using protocol::Headers;
using testing::HasSubstr;

fendrel::Result<protocol::ParsedRequest> Parse(const std::string& raw) {
  std::istringstream in(raw);
  protocol::StreamSource source(in);
  return protocol::ReadRequest(source);
}

TEST(CanonicalHeaderKey, Forms) {
  const struct {
    std::string_view name, expected;
  } cases[] = {
      {"x-request-id", "X-Request-Id"},
      {"ORVANTA-AGENT-OS", "Orvanta-Agent-Os"},
      {"content-type", "Content-Type"},
      {"-x", "-X"},
      {"a b", "a b"},
      {"na\"me", "na\"me"},
      {"x_y-z", "X_y-Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::CanonicalHeaderKey(c.name), c.expected);
}

TEST(ReadRequest, WellFormedRequests) {
  const struct {
    std::string raw;
    std::string target, urlPath, body;
    Headers headers;
  } cases[] = {
      {"POST /fendrel/installBrevik HTTP/1.1\r\nx-request-id: 7\r\n\r\n",
       "/fendrel/installBrevik",
       "/fendrel/installBrevik",
       "",
       {{{"X-Request-Id", {"7"}}}}},
      {"GET /a?b=c HTTP/1.0\nA: 1\nA: 2\na:   3  \n\n",
       "/a?b=c",
       "/a",
       "",
       {{{"A", {"1", "2", "3"}}}}},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       "/p",
       "/p",
       "hello",
       {{{"Content-Length", {"5"}}}}},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "/p",
       "/p",
       "",
       {{{"Content-Length", {"0"}}}}},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer-Field: x\r\n\r\nNEXT",
       "/p",
       "/p",
       "hello world",
       {{{"Transfer-Encoding", {"chunked"}}}}},
      {"GET http://host/x%20y HTTP/1.1\r\nFolded: a\r\n  b\r\n\r\n",
       "http://host/x%20y",
       "/x y",
       "",
       {{{"Folded", {"a b"}}}}},
      // Control characters in a value are read as blanks; a tab is kept.
      {std::string("GET /p HTTP/1.1\r\nX-Request-Id: a\rb\0c\x01"
                   "d\x7f\te\r\n\r\n",
                   45),
       "/p",
       "/p",
       "",
       {{{"X-Request-Id", {"a b c d \te"}}}}},
      {"GET http://host HTTP/1.1\r\nweird name: v\r\n\r\n",
       "http://host",
       "",
       "",
       {{{"weird name", {"v"}}}}},
  };
  for (const auto& c : cases) {
    auto request = Parse(c.raw);
    ASSERT_TRUE(request.has_value()) << c.raw << ": " << request.error().Text();
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->urlPath, c.urlPath);
    EXPECT_EQ(request->body, c.body);
    using Map = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(static_cast<const Map&>(request->headers), static_cast<const Map&>(c.headers))
        << c.raw;
  }
}

TEST(ReadRequest, LargeBodiesAndHeadersCrossTheBuffer) {
  const std::string body(100000, 'b');
  const std::string value(10000, 'v');
  auto request = Parse("POST /p HTTP/1.1\r\nBig: " + value +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(request.has_value()) << request.error().Text();
  EXPECT_EQ(request->body, body);
  EXPECT_EQ(request->headers.GetKeyValue("Big"), value);
}

TEST(ReadRequest, MalformedInput) {
  const struct {
    std::string raw, error;
  } cases[] = {
      {"", "EOF"},
      {"GET /p HTTP/1.1", "unexpected EOF"},
      {"GET /p HTTP/1.1\r\n", "unexpected EOF"},
      {"garbage\r\n\r\n", "malformed HTTP request \"garbage\""},
      {"GET /p HTTP/2.0\r\n\r\n", "malformed HTTP version"},
      {"G(T /p HTTP/1.1\r\n\r\n", "malformed HTTP request"},
      {"GET  HTTP/1.1\r\n\r\n", "malformed HTTP request"},
      {"GET p HTTP/1.1\r\n\r\n", "invalid request target"},
      {"GET /%zz HTTP/1.1\r\n\r\n", "invalid URL escape"},
      {"GET /p HTTP/1.1\r\n folded-first: x\r\n\r\n", "malformed header line 1"},
      {"GET /p HTTP/1.1\r\nA: 1\r\nno colon\r\n\r\n", "malformed header line 2"},
      {"GET /p HTTP/1.1\r\n: empty name\r\n\r\n", "malformed header line 1"},
      {"GET /p HTTP/1.1\r\nHost : x\r\n\r\n", "malformed header line 1"},
      {"GET /\xff\xc3\r\n\r\n", "malformed HTTP request \"GET /\\xFF\\xC3\""},
      {"POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\n", "invalid Content-Length \"x\""},
      {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length"},
      {"POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "conflicting Content-Length values"},
      {"POST /p HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "body larger than 67108864 bytes"},
      {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported Transfer-Encoding"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "invalid chunk size"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "invalid chunk size"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", "body larger than"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       "malformed chunk"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "unexpected EOF"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "unexpected EOF"},
      {"GET /p HTTP/1.1\r\nBig: " + std::string(1 << 20, 'x') + "\r\n\r\n",
       "header section too large"},
  };
  for (const auto& c : cases) {
    auto request = Parse(c.raw);
    ASSERT_FALSE(request.has_value()) << c.raw.substr(0, 100);
    EXPECT_THAT(request.error().Text(), HasSubstr(c.error)) << c.raw.substr(0, 100);
  }
  EXPECT_EQ(Parse("").error().Text(), "EOF");
  // A malformed line is not quoted: it may hold credentials.
  EXPECT_THAT(Parse("GET /p HTTP/1.1\r\nProxy-Authorization Basic c2VjcmV0\r\n\r\n").error().Text(),
              testing::Not(HasSubstr("c2VjcmV0")));
}

// A chunked request of about 400 MB that carries 100 KB of data, made as it
// is read, and how much of it was read.
class ChunkExtensionFlood final : public protocol::ByteSource {
 public:
  fendrel::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pending_.empty()) {
      if (chunks_ == 0) {
        pending_ = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
      } else if (chunks_ <= kChunks) {
        pending_ = "1;" + std::string(3990, 'e') + "\r\nx\r\n";
      } else if (chunks_ == kChunks + 1) {
        pending_ = "0\r\n\r\n";
      } else {
        return 0;
      }
      ++chunks_;
    }
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    read_ += n;
    return n;
  }
  std::size_t read() const { return read_; }

 private:
  static constexpr std::size_t kChunks = 100'000;
  std::size_t chunks_ = 0;
  std::string pending_;
  std::size_t read_ = 0;
};

TEST(ReadRequest, ChunkFramingCountsTowardsOneBoundOnTheWholeRequest) {
  ChunkExtensionFlood flood;
  auto request = protocol::ReadRequest(flood);
  ASSERT_FALSE(request.has_value());
  EXPECT_THAT(request.error().Text(), HasSubstr("request larger than 76546048 bytes"));
  EXPECT_LE(flood.read(), protocol::kMaxRequestBytes + protocol::kReadBufferSize);
}

// Serves its bytes, then fails the test if asked for more: the host may keep its
// end of the pipe open until it has read the response.
class OpenPipe final : public std::streambuf {
 public:
  explicit OpenPipe(std::string data) : data_(std::move(data)) {
    setg(data_.data(), data_.data(), data_.data() + data_.size());
  }

 protected:
  int_type underflow() override {
    ADD_FAILURE() << "read past the request: this would block on an open pipe";
    return traits_type::eof();
  }

 private:
  std::string data_;
};

TEST(ReadRequest, StopsAtTheEndOfTheRequestOnAnOpenInput) {
  for (const std::string raw :
       {"POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "GET /p HTTP/1.1\r\n\r\n",
        "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nab\r\n0\r\n\r\n"}) {
    OpenPipe pipe(raw);
    std::istream in(&pipe);
    protocol::StreamSource source(in);
    EXPECT_TRUE(protocol::ReadRequest(source).has_value()) << raw;
  }
}

std::string Written(const protocol::Response& response) {
  std::ostringstream out;
  EXPECT_TRUE(protocol::WriteResponse(response, out).has_value());
  return out.str();
}

TEST(WriteResponse, NotificationHead) {
  protocol::Response response;
  response.Status = 200;
  response.TransactionID = "2025-12-09T12:08:15Z";
  response.Headers.SetKeyValue("Orvanta-Plugin-Path", "/agentInstallNotification");
  response.Headers.SetKeyValue("Orvanta-Plugin-Broker-Path", "/agentInstallNotification");
  response.Headers.SetKeyValue("Orvanta-Plugin-Persist-Data", "false");
  response.Headers.SetKeyValue("Orvanta-Plugin-Force-Send", "true");
  response.Headers.SetKeyValue("Orvanta-Platform-Message", "true");
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Headers.SetKeyValue("X-Request-Id", "replaced");
  response.Headers.SetKeyValue("Content-Length", "999");
  response.Body = "{}\n";
  EXPECT_EQ(Written(response),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/json\r\n"
            "Orvanta-Platform-Message: true\r\n"
            "Orvanta-Plugin-Broker-Path: /agentInstallNotification\r\n"
            "Orvanta-Plugin-Force-Send: true\r\n"
            "Orvanta-Plugin-Path: /agentInstallNotification\r\n"
            "Orvanta-Plugin-Persist-Data: false\r\n"
            "X-Request-Id: 2025-12-09T12:08:15Z\r\n"
            "\r\n"
            "{}\n");
}

TEST(WriteResponse, EdgeForms) {
  protocol::Response noContent;
  noContent.Status = 204;
  noContent.TransactionID = "t";
  EXPECT_EQ(Written(noContent),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Request-Id: t\r\n\r\n");

  protocol::Response odd;
  odd.Status = 299;
  odd.Headers.SetKeyValues("Multi", {"  a\r\nb\t", "", "c"});
  odd.Headers.SetKeyValue("Transfer-Encoding", "chunked");
  EXPECT_EQ(Written(odd),
            "HTTP/1.1 299 \r\nConnection: close\r\nMulti: a  b\r\nMulti: \r\nMulti: c\r\n"
            "X-Request-Id: \r\n\r\n");

  protocol::Response invalid;
  invalid.Status = 1000;
  std::ostringstream out;
  EXPECT_FALSE(protocol::WriteResponse(invalid, out).has_value());
  EXPECT_EQ(out.str(), "");
}

TEST(WriteResponse, SniffsOnlyA200WithABodyAndNoContentType) {
  protocol::Response response;
  response.Status = 200;
  response.Body = "{\"a\": 1}";
  EXPECT_THAT(Written(response), HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  response.Status = 201;
  EXPECT_THAT(Written(response), testing::Not(HasSubstr("Content-Type")));
  response.Status = 200;
  response.Body = "";
  EXPECT_THAT(Written(response), testing::Not(HasSubstr("Content-Type")));
}

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  const struct {
    std::string data, type;
  } cases[] = {
      {"plain text\n", "text/plain; charset=utf-8"},
      {"{\"json\": [1, 2]}", "text/plain; charset=utf-8"},
      {"  <!doctype html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n rest", "image/png"},
      {"PK\x03\x04 rest", "application/zip"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"\x00\x01\x02"s, "application/octet-stream"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {std::string(600, 'a') + "\x00"s, "text/plain; charset=utf-8"},  // past 512 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::DetectContentType(c.data), c.type) << c.data;
}

TEST(SetError, Forms) {
  protocol::Response withBody;
  withBody.Body = "old";
  withBody.SetError(500, fendrel::Error("broken"));
  EXPECT_EQ(withBody.Status, 500);
  EXPECT_EQ(withBody.Headers.GetKeyValue("Orvanta-Plugin-Error-Code"), "broken");
  EXPECT_EQ(withBody.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(*withBody.Body, "broken\nContent (Base64 Encoded):\nb2xk");

  protocol::Response withoutBody;
  withoutBody.SetError(400, fendrel::Error("bad"));
  EXPECT_EQ(*withoutBody.Body, "bad");

  protocol::Response noError;
  noError.SetError(503, std::nullopt);
  EXPECT_EQ(noError.Headers.GetKeyValue("Orvanta-Plugin-Error-Code"), "Orvanta-Plugin-Error-Code");
  EXPECT_FALSE(noError.Body.has_value());
}

TEST(Server, RouteMatching) {
  int handled = 0;
  const auto route = [&](std::string path, int id) {
    return protocol::Route{std::move(path), [&handled, id](protocol::Request&) {
                             handled = id;
                             return protocol::HandleResult{};
                           }};
  };
  const struct {
    std::string requestLine;
    int route;  // 0: none
  } cases[] = {
      {"POST /fendrel/installBrevik HTTP/1.1", 1},
      {"GET /fendrel/installBrevik HTTP/1.1", 1},
      {"POST /fendrel/installBrevik?x=1 HTTP/1.1", 1},
      {"POST /fendrel/installBrevik/ HTTP/1.1", 0},
      {"POST /fendrel/InstallBrevik HTTP/1.1", 0},
      {"POST /fendrel/moveAgent HTTP/1.1", 3},
      {"POST http://host HTTP/1.1", 4},
      {"POST / HTTP/1.1", 0},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.requestLine + "\r\n\r\n");
    std::ostringstream out;
    protocol::serverHTTP server(in, out);
    server.RegisterRoutes({route("/fendrel/installBrevik", 1), route("/fendrel/moveAgent", 3),
                           route("/fendrel/moveAgent", 2), route("", 4)});
    auto request = server.ReceiveRequest();
    ASSERT_TRUE(request.has_value()) << c.requestLine;
    handled = 0;
    if (request->Route != nullptr) request->Route->Handle(*request);
    EXPECT_EQ(handled, c.route) << c.requestLine;
  }
}

}  // namespace
