// Updates built from the kept package (DeltaDownloads), through the real
// binary against the package server, which counts the bytes it sends: what
// is fetched, what is installed, and every way back to the whole download.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/text/base64.hpp"
#include "e2e/update_fixture.hpp"
#include "support/tinyproxy.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

constexpr char kBuilt[] = "Package assembled from the kept package:";
constexpr char kNotBuilt[] = "The package is not built from the kept one, it is downloaded whole:";

std::string Md5Hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Every file under a folder with its content.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFile(entry);
  }
  return files;
}

class DeltaUpdate : public UpdateFixture {
 protected:
  // A package of the desktop edition whose padding (8 files, 4 MiB) is the
  // same in every version and whose 1 MiB program changes with it.
  std::string PublishShared(int version) {
    const fs::path folder = packages_ / "yupa";
    MachineTool({"package", "--edition", "YUPA", "--version", std::to_string(version), "--out",
                 folder.string(), "--padding-mib", "4", "--padding-files", "8", "--shared-padding",
                 "--program-mib", "1"});
    return ReadFile(folder / "VOVARU.md5");
  }
  // A fresh machine whose agent the plug-in installed (version 1, kept when
  // the setting is on), version 2 published and the server's counts cleared.
  void InstalledThenPublished(bool deltaDownloads) {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    MachineTool({"kill-at", ""});
    WriteStatus({});
    Configure([=](nlohmann::json& config) { config["DeltaDownloads"] = deltaDownloads; });
    PublishShared(1);
    ASSERT_EQ(Body(Ask().output)["actionStatus"], "success");
    update_ = PublishShared(2);
    (void)Sent();
  }
  // The bytes of the package the server sent since the last call.
  std::uint64_t Sent() {
    httplib::Client client(server_.Url(""));
    const auto sent = client.Get("/sent?reset=1");
    if (!sent) return 0;
    return nlohmann::json::parse(sent->body).value("yupa/VOVARU.zip", std::uint64_t{0});
  }
  std::uint64_t PackageSize() const { return fs::file_size(packages_ / "yupa" / "VOVARU.zip"); }
  fs::path Kept() const { return Legacy("Talvora/plugin/fendrel/VOVARU.zip.kept"); }
  // The update to version 2 done, with the published package in the set-up
  // folder and its MD5 on record.
  void ExpectVersion2() {
    EXPECT_EQ(Version(), "YUPA 2\r\n");
    EXPECT_EQ(Status()["CurrentMD5Value"], update_);
    EXPECT_EQ(Md5Hex(ReadFile(Legacy("Talvora/legacysetup/VOVARU.zip"))), update_);
  }

  std::string update_;  // the published MD5 of version 2
};

TEST_F(DeltaUpdate, FetchesWhatChangedAndInstallsWhatTheWholeDownloadWould) {
  std::map<std::string, std::string> installed[2];
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    InstalledThenPublished(on);
    EXPECT_EQ(fs::exists(Kept()), on);
    const auto body = Body(Ask().output);
    EXPECT_EQ(body["actionStatus"], "success") << body;
    ExpectVersion2();
    const std::uint64_t sent = Sent();
    if (on) {
      EXPECT_LT(sent, PackageSize() / 3) << sent;
      EXPECT_NE(Log().find(kBuilt), std::string::npos) << Log();
      EXPECT_EQ(Md5Hex(ReadFile(Kept())), update_);  // the new one kept in its turn
    } else {
      EXPECT_EQ(sent, PackageSize());
      EXPECT_EQ(Log().find(kBuilt), std::string::npos);
      EXPECT_FALSE(fs::exists(Kept()));
    }
    installed[on ? 1 : 0] = Files(Legacy("VOVARU"));
  }
  EXPECT_EQ(installed[0], installed[1]);
}

TEST_F(DeltaUpdate, EveryDoubtFallsBackToTheWholeDownload) {
  struct Row {
    const char* name;
    std::function<void()> before;  // what goes wrong, before the update
    const char* why;               // what the log says of it (once: the log grows)
  };
  // A byte inside a padding file's data, which version 2 shares.
  const auto damage = [&](std::string& bytes) {
    const auto header = bytes.find("004.bin");
    ASSERT_NE(header, std::string::npos);
    bytes[header + 1000] ^= 0x5a;
  };
  const Row rows[] = {
      {"the server ignores ranges",
       [&] { WriteText(packages_ / "yupa" / "VOVARU.zip.ignore-ranges", ""); }, kNotBuilt},
      {"the kept package damaged on the disk",
       [&] {
         std::string bytes = ReadFile(Kept());
         damage(bytes);
         WriteText(Kept(), bytes);
       },
       "The kept package is not used and is removed:"},
      {"the kept package's records hide other bytes",
       [&] {
         // Its directory still names the entries' CRC-32s; its record agrees
         // with the bytes: only the MD5 of what is built can tell.
         std::string bytes = ReadFile(Kept());
         damage(bytes);
         WriteText(Kept(), bytes);
         WriteText(fs::path(Kept().string() + ".md5"), Md5Hex(bytes));
       },
       ".checked does not match its digest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstalledThenPublished(true);
    row.before();
    const auto body = Body(Ask().output);
    EXPECT_EQ(body["actionStatus"], "success") << body;
    ExpectVersion2();
    EXPECT_GE(Sent(), PackageSize());
    EXPECT_NE(Log().find(row.why), std::string::npos) << Log();
    fs::remove(packages_ / "yupa" / "VOVARU.zip.ignore-ranges");
  }
}

TEST_F(DeltaUpdate, ThroughTheHostsProxy) {
  Tinyproxy proxy;
  InstalledThenPublished(true);
  const std::string setting =
      R"({"IP": "127.0.0.1", "Port": )" + std::to_string(proxy.port()) + R"(, "Protocol": "http"})";
  const auto body = Body(Ask(text::Base64(setting)).output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  ExpectVersion2();
  EXPECT_LT(Sent(), PackageSize() / 3);
  EXPECT_NE(proxy.LogText().find("/files/yupa/VOVARU.zip"), std::string::npos) << proxy.LogText();
}

TEST_F(DeltaUpdate, AnAssemblyKilledHalfWayIsNeverUsed) {
  InstalledThenPublished(true);
  MachineTool({"kill-at", "assembling"});
  ASSERT_EQ(Ask().output, "");  // killed with half the package written beside its place
  MachineTool({"kill-at", ""});
  const fs::path setup = Legacy("Talvora/legacysetup");
  EXPECT_FALSE(fs::exists(setup / "VOVARU.zip"));
  EXPECT_EQ(Version(), "YUPA 1\r\n");

  const auto body = Body(Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  ExpectVersion2();
  for (const auto& entry : fs::directory_iterator(setup)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace fendrel::test
