// Ranged fetches against the test package server: exact ranges or an error,
// the routes in order, and the limits.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/downloader/ranged.hpp"
#include "support/files.hpp"
#include "support/package_server.hpp"
#include "support/ports.hpp"

namespace fendrel::downloader {
namespace {

// Every byte tells where it is.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

class RangedGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      ::unsetenv(name);
    test::WriteText(root_ / "pkg.zip", file_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static RangeRoute Direct() { return {client::Config{}, true}; }

  // Collects what a fetch hands on.
  RangeSink Into(std::string& out) {
    return [&out](std::span<const char> bytes) -> Result<> {
      out.append(bytes.data(), bytes.size());
      return {};
    };
  }

  // The Range header of every request the server saw, in order.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> ranges;
    std::istringstream lines(test::ReadFile(log_));
    for (std::string line; std::getline(lines, line);) {
      const auto request = nlohmann::json::parse(line);
      ranges.push_back(request["headers"].value("Range", ""));
    }
    return ranges;
  }

  std::filesystem::path root_ = test::ScratchFolder("ranged-files");
  std::filesystem::path log_ = root_ / "requests.log";
  std::string file_ = Pattern(300 * 1024);
};

TEST_F(RangedGetTest, FetchesExactlyTheRangesAskedFor) {
  test::PackageServer server(root_);
  RangedGet get(server.Url("/files/pkg.zip"), {Direct()}, "ranged-test", {});
  std::string tail;
  auto size = get.Tail(1000, Into(tail));
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(*size, file_.size());
  EXPECT_EQ(tail, file_.substr(file_.size() - 1000));

  std::uint64_t expected = tail.size();
  for (const ByteRange range : {ByteRange{0, 1}, ByteRange{70000, 200000}, ByteRange{307199, 1}}) {
    SCOPED_TRACE(range.offset);
    std::string got;
    ASSERT_TRUE(get.Fetch(range, Into(got)));
    EXPECT_EQ(got, file_.substr(range.offset, range.length));
    expected += range.length;
  }
  EXPECT_EQ(get.received(), expected);

  // Past the end as the server stated it: refused before any request.
  std::string none;
  const auto past = get.Fetch({file_.size() - 1, 2}, Into(none));
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().Text().find("lies past the end"), std::string::npos)
      << past.error().Text();

  // A tail longer than the file is the whole file.
  RangedGet whole(server.Url("/files/pkg.zip"), {Direct()}, "ranged-test", {});
  std::string all;
  size = whole.Tail(1 << 20, Into(all));
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(all, file_);
}

// Anything but the exact range is an error: the whole file (200), a range
// past the end (416), a missing file, a cut answer.
TEST_F(RangedGetTest, AnAnswerThatIsNotTheRangeIsAnError) {
  test::WriteText(root_ / "plain.zip", file_);
  test::WriteText(root_ / "plain.zip.ignore-ranges", "");
  test::PackageServer server(root_);
  struct Case {
    std::string name;
    std::string path;
    ByteRange range;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ranges ignored", "/files/plain.zip", {10, 10}, "answered 200 to a range request"},
      {"past the end", "/files/pkg.zip", {file_.size(), 10}, "answered 416 to a range request"},
      {"missing", "/files/gone.zip", {0, 10}, "server returned 404 Not Found"},
      {"cut", "/files/pkg.zip?cut=1000", {0, 5000}, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangedGet get(server.Url(c.path), {Direct()}, "ranged-test", {});
    std::string got;
    const auto fetched = get.Fetch(c.range, Into(got));
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().Text().find(c.error), std::string::npos) << fetched.error().Text();
  }
  // The whole file did not come: the answer was dropped at its head.
  RangedGet get(server.Url("/files/plain.zip"), {Direct()}, "ranged-test", {});
  std::string got;
  EXPECT_FALSE(get.Tail(100, Into(got)));
  EXPECT_EQ(got, "");
  EXPECT_EQ(get.received(), 0u);
}

// A route that fails is left: the next continues the range where the first
// stopped, and later fetches start on it. A failure of the caller's own ends
// the fetch on the spot.
TEST_F(RangedGetTest, TheNextRouteContinuesTheRange) {
  test::PackageServer server(root_, {.log = log_});
  client::Config refused;  // a proxy where nothing listens
  refused.Proxy = {"127.0.0.1", test::ClosedPort(), "", "", "http"};
  RangedGet cut(server.Url("/files/pkg.zip?cut=30000"), {Direct(), Direct()}, "ranged-test", {});
  std::string got;
  ASSERT_TRUE(cut.Fetch({1000, 50000}, Into(got)));
  EXPECT_EQ(got, file_.substr(1000, 50000));
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1000-50999", "bytes=31000-50999"}));

  RangedGet proxied(server.Url("/files/pkg.zip"), {{refused, false}, Direct()}, "ranged-test", {});
  got.clear();
  ASSERT_TRUE(proxied.Fetch({0, 10}, Into(got)));
  ASSERT_TRUE(proxied.Fetch({10, 10}, Into(got)));
  EXPECT_EQ(got, file_.substr(0, 20));
  EXPECT_EQ(Ranges().size(), 4u);

  RangedGet refusing(server.Url("/files/pkg.zip"), {Direct(), Direct()}, "ranged-test", {});
  const auto failed = refusing.Fetch(
      {0, 10}, [](std::span<const char>) -> Result<> { return Fail(MakeError("disk full")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_EQ(Ranges().size(), 5u);
}

TEST_F(RangedGetTest, AFileThatChangesBetweenRequestsIsAnError) {
  test::PackageServer server(root_);
  RangedGet get(server.Url("/files/pkg.zip"), {Direct()}, "ranged-test", {});
  std::string got;
  ASSERT_TRUE(get.Tail(10, Into(got)));
  test::WriteText(root_ / "pkg.zip", file_ + "more");
  const auto fetched = get.Fetch({0, 10}, Into(got));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().Text().find("the file changed on the server"), std::string::npos)
      << fetched.error().Text();
}

// The overall limit spans every fetch of the object: it ends an answer that
// stops moving half way, and refuses a fetch once it has passed.
TEST_F(RangedGetTest, TheOverallLimitSpansEveryFetch) {
  test::PackageServer server(root_);
  const auto never = root_ / "never";
  RangedGet held(server.Url("/files/pkg.zip?hold=" + never.string()), {Direct()}, "ranged-test",
                 std::chrono::milliseconds(500));
  std::string got;
  EXPECT_TRUE(held.Fetch({0, 1000}, Into(got)));  // before the hold
  EXPECT_FALSE(held.Fetch({0, 200000}, Into(got)));
  EXPECT_LT(got.size(), 1000u + 200000u);
  test::WriteText(never, "");                                  // the server's held answer may end
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well past the limit
  const auto late = held.Fetch({0, 10}, Into(got));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("took longer than"), std::string::npos) << late.error().Text();
}

}  // namespace
}  // namespace fendrel::downloader
