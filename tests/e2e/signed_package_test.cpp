// Packages checked against their publisher's signature, through the real
// binary on stand-in machines: what is installed, what is refused, and what
// a refusal leaves behind.

#include <gtest/gtest.h>

#include <functional>

#include "base/text/base64.hpp"
#include "e2e/install_fixture.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

// `openssl pkey -pubin -outform DER | sha256sum` of the publishers' keys.
constexpr char kFingerprintA[] = "8ff9699f2394fa365da1f761363d480f3a3271fdca2a9bf77f467872c131f591";

// Offers an agent at YUPA 1 an update to YUPA 2 and checks whether the signature beside the
// package lets it through. AgentToUpdate comes first, because it empties the published folder; a
// test then adds a signature or a fault there and sends the request with Ask. The outcome is read
// from the answer, the installed version, the status file and the log. After a refusal the agent
// must be as it was, with no package left in the set-up folder.
class SignedPackage : public Install {
 protected:
  // YUPA 1 installed and running, YUPA 2 published without a signature, and
  // the keys of the named publishers configured.
  void AgentToUpdate(const std::vector<std::string>& publishers) {
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    // Clears out signatures and ".unavailable" markers, which would otherwise carry over from one
    // row of a table to the next.
    fs::remove_all(packages_ / "yupa");
    InstallAgent("YUPA");
    // Version 1 is published just to learn its MD5. With that recorded as current, publishing
    // version 2 over it makes the next request an update.
    installedMd5_ = Publish("YUPA", 1);
    WriteStatus({{"CurrentMD5Value", installedMd5_}, {"SetupType", "YUPA"}});
    Publish("YUPA", 2);
    Configure([&](auto& config) {
      // Starts from an empty list, so a test that names no publishers configures no keys.
      config["PackageSigningKeys"] = nlohmann::json::array();
      for (const auto& publisher : publishers) {
        config["PackageSigningKeys"].push_back(PublisherKey(publisher));
      }
    });
  }
  // Publishes the desktop package of `version` into `folder` (under the
  // served root) with its signature by the publisher.
  void PublishSigned(int version, const std::string& publisher,
                     const std::string& folder = "yupa") {
    // Builds the package and its signature together. In the default folder this takes the place of
    // the unsigned YUPA 2 from AgentToUpdate.
    MachineTool({"package", "--edition", "YUPA", "--version", std::to_string(version), "--out",
                 (packages_ / folder).string(), "--sign", PublisherPrivateKey(publisher).string()});
  }
  fs::path Published(const std::string& name) const { return packages_ / "yupa" / name; }
  // Where the plug-in keeps the downloaded package; a file found here after a refusal could be
  // picked up by a later run.
  fs::path SetUpPackage() const {
    return machine_.Drive("Program Files (x86)/Talvora/legacysetup/VOVARU.zip");
  }
  std::string Calls() const { return machine_.machine().Calls().value_or(""); }

  std::string installedMd5_;
};

TEST_F(SignedPackage, OnlyAPackageSignedByAConfiguredKeyIsInstalled) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    // Kept as a function because it has to run after AgentToUpdate, which would delete anything
    // published while the table is being built.
    std::function<void()> publish;
    const char* refusal;  // in the failure's description; nullptr: installed
  };
  const std::string signature = "/files/yupa/VOVARU.zip.sig";
  const Row rows[] = {
      {"no keys: any signature file is left alone",
       {},
       [&] { WriteText(Published("VOVARU.zip.sig"), "not a signature"); },
       nullptr},
      {"signed by the configured key", {"a"}, [&] { PublishSigned(2, "a"); }, nullptr},
      {"signed by the second of two keys", {"b", "a"}, [&] { PublishSigned(2, "a"); }, nullptr},
      {"signed by another key",
       {"a"},
       [&] { PublishSigned(2, "b"); },
       "does not verify with any of the 1 configured keys"},
      {"another package's signature",
       {"a", "b"},
       [&] {
         // A genuine signature by a configured publisher, but made for YUPA 3. It goes into
         // another folder so that the YUPA 2 package on offer stays unchanged.
         PublishSigned(3, "a", "other");
         fs::copy_file(packages_ / "other" / "VOVARU.zip.sig", Published("VOVARU.zip.sig"));
       },
       "does not verify with any of the 2 configured keys"},
      {"no signature published", {"a"}, [] {}, "could not be fetched: 404"},
      {"a signature cut short",
       {"a"},
       [&] {
         PublishSigned(2, "a");
         // Cut only after signing; the 20 bytes left are the length that the refusal reports.
         fs::resize_file(Published("VOVARU.zip.sig"), 20);
       },
       "is unreadable: not a DER ECDSA P-256 signature (20 bytes)"},
      {"a signature in Base64 instead of DER",
       {"a"},
       [&] {
         PublishSigned(2, "a");
         // The signature is read completely before the same file is written, so the right
         // signature remains, only in the wrong encoding.
         WriteText(Published("VOVARU.zip.sig"),
                   text::Base64(ReadFile(Published("VOVARU.zip.sig"))));
       },
       "is unreadable: not a DER ECDSA P-256 signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentToUpdate(row.keys);
    row.publish();
    // The log grows over all the rows. Remembering its length lets the checks below see only what
    // this request added.
    const auto logged = Log().size();
    const auto outcome = Ask();
    const std::string description = Body(outcome.output).value("statusDescription", "");
    const std::string log = Log().substr(logged);
    if (row.refusal == nullptr) {
      EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << description;
      EXPECT_EQ(Version(), "YUPA 2\r\n");
      // The fingerprint must be logged exactly when keys are configured. Both signed rows use
      // publisher "a", so its fingerprint is expected even where "b" comes first in the list.
      EXPECT_EQ(log.find("signed by the publisher key with SHA-256 fingerprint " +
                         std::string(kFingerprintA)) != std::string::npos,
                !row.keys.empty())
          << log;
      continue;
    }
    // A refused signature is reported as a failed download of the package; the reason and the
    // signature's address follow in the same description.
    EXPECT_TRUE(description.starts_with(
        "Failed to install Brevik with err: Powershell failed to download file VOVARU.zip"))
        << description;
    EXPECT_NE(description.find(server_.Url(signature)), std::string::npos) << description;
    EXPECT_NE(description.find(row.refusal), std::string::npos) << description;
    EXPECT_NE(log.find("Package-Signature-Refused"), std::string::npos) << log;
    // Never unpacked, never stopped; nothing kept for a later run.
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
    EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
    EXPECT_FALSE(fs::exists(SetUpPackage()));
    // The status still holds the MD5 of version 1, so the refused package is not recorded as the
    // current one.
    EXPECT_EQ(Status()["CurrentMD5Value"], installedMd5_);
    EXPECT_EQ(Status()["IsVOVARUInstalled"], false);
  }
}

TEST_F(SignedPackage, APackageOnlyPowerShellCouldFetchIsCheckedToo) {
  AgentToUpdate({"a"});
  // Signed by a publisher whose key is not configured, so the package must be refused whichever
  // way it arrives.
  PublishSigned(2, "b");
  // The download fails; the PowerShell transfer brings the package.
  WriteText(Published("VOVARU.zip.unavailable"), "1");
  const auto outcome = Ask();
  const std::string description = Body(outcome.output).value("statusDescription", "");
  EXPECT_NE(description.find("does not verify with any of the 1 configured keys"),
            std::string::npos)
      << description;
  // Proves that the PowerShell transfer took place, and with it that the refusal concerned a
  // package fetched that way.
  EXPECT_NE(Calls().find("Start-BitsTransfer"), std::string::npos) << Calls();
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL"));
  EXPECT_FALSE(fs::exists(SetUpPackage()));
}

TEST_F(SignedPackage, APackageLeftByAnEarlierRunIsFetchedAgainWhenItsSignatureFails) {
  AgentToUpdate({"a"});
  PublishSigned(2, "a");
  // An earlier run downloaded YUPA 2 and recorded it, then stopped short.
  WriteStatus({{"CurrentMD5Value", ReadFile(Published("VOVARU.md5"))}, {"SetupType", "YUPA"}});
  fs::create_directories(SetUpPackage().parent_path());
  // The leftover is the very package on offer and its MD5 is already recorded, so the failing
  // signature request is what gives cause to fetch it again.
  fs::copy_file(Published("VOVARU.zip"), SetUpPackage());
  // The first request for its signature fails.
  WriteText(Published("VOVARU.zip.sig.unavailable"), "1");
  const auto outcome = Ask();
  EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << outcome.output;
  const std::string log = Log();
  // The three log checks follow the course of the run: the signature of the leftover cannot be
  // had, the leftover is deleted, and the freshly fetched package verifies with the configured
  // key.
  EXPECT_NE(log.find("could not be fetched: 503"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleting existing VOVARU.zip"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("fingerprint ") + kFingerprintA), std::string::npos) << log;
  EXPECT_EQ(Version(), "YUPA 2\r\n");
}

}  // namespace
}  // namespace fendrel::test
