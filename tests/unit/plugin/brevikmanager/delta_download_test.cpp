// The kept package and an update's package built from it, against the test
// package server, on a stand-in machine's drive C: two versions of the
// stand-in agent's package that share their padding.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/webclient/factory.hpp"
#include "plugin/brevikmanager/delta_download.hpp"
#include "plugin/brevikmanager/kept_package.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/package_server.hpp"
#include "support/ports.hpp"

namespace fendrel::brevikmanager {
namespace {

// Keeps one version of a package on the machine's drive and builds the next version from it,
// fetching from a local server only what differs. The fixture makes both versions and serves the
// second; a test first keeps version 1, then assembles into the target path and compares the
// result with version 2 byte for byte. What the server counted as sent, the log lines and the
// files left beside the target show how the result came about. A kept package that fails its check
// is dropped without an error, whereas a failed build is an error.
constexpr char kFolder[] = "C:\\Talvora\\plugin\\fendrel";
constexpr char kTarget[] = "C:\\setup\\VOVARU.zip";

class DeltaDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings from the environment would redirect the requests to the local server; the
    // tests pass a proxy explicitly where they want one.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      ::unsetenv(name);
    std::filesystem::create_directories(machine_.Drive("setup"));
    for (const char* version : {"1", "2"}) {
      // Both versions carry the same 2 MiB of padding in 8 files, which can be reused, and a 1 MiB
      // program, which has to be fetched.
      test::MachineTool({"package", "--edition", "YUPA", "--version", version, "--padding-mib", "2",
                         "--padding-files", "8", "--shared-padding", "--program-mib", "1", "--out",
                         (packages_ / version).string()});
    }
    std::filesystem::create_directories(root_);
    // Version 2 is served under the plain package name; version 1 exists only as the kept copy.
    std::filesystem::copy_file(packages_ / "2/VOVARU.zip", root_ / "VOVARU.zip");
    v1_ = test::ReadFile(packages_ / "1/VOVARU.zip");
    v2_ = test::ReadFile(packages_ / "2/VOVARU.zip");
    md5v1_ = test::ReadFile(packages_ / "1/VOVARU.zip.MD5");
  }

  // Keeps version 1 from the machine's drive.
  KeptPackage KeepVersionOne() {
    // KeepPackage takes a Windows path, so the bytes are first put on the machine's drive.
    test::WriteText(machine_.Drive("v1.zip"), v1_);
    EXPECT_TRUE(KeepPackage("C:\\v1.zip", md5v1_, kFolder));
    // Loading it again gives the tests the package as a later update would find it. The result has
    // two layers: an error outside, and an empty optional inside when nothing usable is kept.
    auto kept = LoadKeptPackage(*captured_.log, "txn", kFolder);
    EXPECT_TRUE(kept && *kept);
    return kept && *kept ? **kept : KeptPackage{};
  }

  Result<DeltaSummary> Assemble(const test::PackageServer& server, const KeptPackage& kept,
                                const model::ProxySetting* proxy = nullptr) {
    // This shared pointer owns nothing and only points at the fixture's config_, which outlives
    // the communication object made from it.
    std::shared_ptr<const model::PluginConfig> shared(std::shared_ptr<void>(), &config_);
    communication::communication communication(
        shared, std::make_shared<webclient::ClientFactoryImpl>(), captured_.log);
    return AssembleFromKept(*captured_.log, communication, "txn", server.Url("/files/VOVARU.zip"),
                            kept, kTarget, proxy);
  }

  // What the server sent of the package, and its count cleared.
  static std::uint64_t SentOfPackage(const test::PackageServer& server) {
    httplib::Client client(server.Url(""));
    const auto sent = client.Get("/sent?reset=1");
    EXPECT_TRUE(sent);
    // A package the server has not sent is missing from the answer and counts as 0. The typed
    // default makes the count be read as 64 bits.
    return sent ? nlohmann::json::parse(sent->body).value("VOVARU.zip", std::uint64_t{0}) : 0;
  }

  // Names everything in the target's folder, so that a partial file left behind by a build shows
  // up.
  std::vector<std::string> LeftBeside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(machine_.Drive("setup"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Has to stay ahead of the two paths below, which are initialized from its folder in order of
  // declaration.
  test::StandInMachine machine_{"delta-download"};
  std::filesystem::path packages_ = machine_.folder() / "packages";
  std::filesystem::path root_ = machine_.folder() / "served";
  std::string v1_, v2_, md5v1_;
  model::PluginConfig config_;
  test::CapturedLog<> captured_ = test::CaptureLog("delta-test", logger::DEBUG);
};

TEST_F(DeltaDownloadTest, KeepsThePackageAndDropsOneThatDisagreesWithItsRecord) {
  const KeptPackage kept = KeepVersionOne();
  EXPECT_EQ(kept.path, std::string(kFolder) + "\\VOVARU.zip.kept");
  EXPECT_EQ(kept.md5, md5v1_);
  const auto file = machine_.Drive("Talvora/plugin/fendrel/VOVARU.zip.kept");
  const auto record = machine_.Drive("Talvora/plugin/fendrel/VOVARU.zip.kept.md5");
  EXPECT_EQ(test::ReadFile(file), v1_);

  // spoil damages the kept pair in one way; reason is how the log line has to go on after its
  // fixed beginning.
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"bytes changed", [&] { test::WriteText(file, v2_); }, "its bytes have the MD5"},
      {"record missing", [&] { std::filesystem::remove(record); }, "it has no record"},
      {"record not an MD5", [&] { test::WriteText(record, "not a digest\n"); },
       "its record: \"not a digest\" is no MD5"},
      {"file missing", [&] { std::filesystem::remove(file); }, "its file is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The load in the case before removed both files, so each case keeps the package anew.
    KeepVersionOne();
    c.spoil();
    auto loaded = LoadKeptPackage(*captured_.log, "txn", kFolder);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_FALSE(*loaded);
    // The log is not cleared between cases; as each reason is different, each must still be found
    // exactly once.
    EXPECT_EQ(test::LinesWith(captured_.lines->text,
                              "The kept package is not used and is removed: " + c.reason)
                  .size(),
              1u);
    // File and record go together, even when only one of them was wrong.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  // Nothing kept is no error; a copy whose MD5 is not the one given is not kept.
  auto none = LoadKeptPackage(*captured_.log, "txn", kFolder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // 32 letters a have the form of an MD5, so it is the comparison with the real digest that
  // refuses the copy.
  const auto wrong = KeepPackage("C:\\v1.zip", std::string(32, 'a'), kFolder);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("not aaaa"), std::string::npos) << wrong.error().Text();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The new package, byte for byte, from the kept one and what changed; the
// server sent what the summary says was fetched. A proxy that refuses leaves
// the direct route.
TEST_F(DeltaDownloadTest, BuildsTheUpdateFromTheKeptPackage) {
  const KeptPackage kept = KeepVersionOne();
  test::PackageServer server(root_);
  // Clears the count, so that what is read after the build belongs to the build alone.
  SentOfPackage(server);
  model::ProxySetting refusing;
  refusing.IP = "127.0.0.1";
  // Nothing listens on this port, so the connection to the proxy is refused and the build has to
  // go on without it.
  refusing.Port = test::ClosedPort();
  refusing.Protocol = "http";
  auto built = Assemble(server, kept, &refusing);
  ASSERT_TRUE(built) << built.error().Text();
  EXPECT_EQ(test::ReadFile(machine_.Drive("setup/VOVARU.zip")), v2_);
  EXPECT_EQ(built->size, v2_.size());
  EXPECT_EQ(built->fetched, SentOfPackage(server));
  // The bound is 1,048,576 + 200,000 = 1,248,576 bytes.
  EXPECT_LT(built->fetched, (1u << 20) + 200000);  // the changed program and the small files
  // Five entries are fetched and all others reused: of 20 entries, 15 would be.
  EXPECT_EQ(built->reused + 5, built->entries);    // the program and the agent's version files
  // Comparing whole lines also proves that the summary is logged once, with the same figures as
  // returned.
  EXPECT_EQ(test::LinesWith(captured_.lines->text, "Package assembled from the kept package: "),
            std::vector<std::string>{fmt::format(
                "Package assembled from the kept package: {} of {} entries reused, {} of {} bytes "
                "fetched",
                built->reused, built->entries, built->fetched, built->size)});
  EXPECT_EQ(LeftBeside(), std::vector<std::string>{"VOVARU.zip"});
}

// Every doubt is an error naming it, and leaves the target as it was.
TEST_F(DeltaDownloadTest, ADoubtIsAnErrorAndLeavesTheTargetAsItWas) {
  KeptPackage kept = KeepVersionOne();
  // Version 1 with one byte of its padding changed: every record still matches.
  std::string spoiled = v1_;
  // Flips a single bit in the middle of the file. The zip's own records do not change, so the
  // entry still looks reusable, and only the MD5 of the finished file gives it away.
  spoiled[v1_.size() / 2] ^= 0x01;
  test::WriteText(machine_.Drive("spoiled.zip"), spoiled);
  test::WriteText(root_ / "text.zip", "not a zip file");
  // With something already at the target, a failed build that overwrites or removes it is noticed.
  test::WriteText(machine_.Drive("setup/VOVARU.zip"), "what was there");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases build on each other: the spoiled path stays in use, but the later ones fail on the
  // server's answer, before any MD5 of a finished file is compared. The last case removes the
  // marker of the second, so that ranges are answered again.
  const std::vector<Case> cases = {
      {"kept bytes that are not the records'", [&] { kept.path = "C:\\spoiled.zip"; },
       "the file built has the MD5"},
      {"ranges ignored", [&] { test::WriteText(root_ / "VOVARU.zip.ignore-ranges", ""); },
       "answered 200 to a range request"},
      {"not a zip",
       [&] {
         std::filesystem::remove(root_ / "VOVARU.zip.ignore-ranges");
         std::filesystem::rename(root_ / "text.zip", root_ / "VOVARU.zip");
       },
       "no end of central directory record"},
  };
  // Started once for all cases; it serves the folder as each case leaves it.
  test::PackageServer server(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto built = Assemble(server, kept);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().Text().find("the package could not be built from the kept one: "),
              std::string::npos);
    // The shared beginning says that the build failed, this part why.
    EXPECT_NE(built.error().Text().find(c.error), std::string::npos) << built.error().Text();
    EXPECT_EQ(test::ReadFile(machine_.Drive("setup/VOVARU.zip")), "what was there");
    EXPECT_EQ(LeftBeside(), std::vector<std::string>{"VOVARU.zip"});
  }
}

}  // namespace
}  // namespace fendrel::brevikmanager
