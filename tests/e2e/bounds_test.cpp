// Updates bounded by what the machine has, through the real binary: what is
// unpacked is what was checked, a disk that fills up mid-way is undone in the
// same request, an entry that inflates past what it declares is refused as it
// is written, and a folder held open by the agent's running program is
// removed once the agent is stopped.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/update_fixture.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::test {
namespace {

namespace fs = std::filesystem;

using Bounds = UpdateFixture;

TEST_F(Bounds, APackageChangedAfterItsCheckIsNotWhatGetsUnpacked) {
  AgentOfItsOwn();  // version 1 runs, version 2 is published
  const fs::path other = machine_.folder() / "other";
  MachineTool({"package", "--edition", "YUPA", "--version", "3", "--out", other.string()});
  MachineTool({"kill-at", "--pause", "downloaded"});
  const auto plugin = StartInstall("i1");
  ASSERT_TRUE(Paused());
  // Checked and in hand: the set-up folder's copy is replaced by another package.
  const fs::path package = Legacy("Talvora/legacysetup/VOVARU.zip");
  ASSERT_TRUE(fs::exists(package));
  fs::copy_file(other / "VOVARU.zip", package, fs::copy_options::overwrite_existing);
  const auto outcome = Resume(*plugin);
  EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << outcome.output;
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_EQ(Setting("RegisterID"), kIdentity);
}

// An entry that declares 100 bytes in both of its records and inflates to
// 10 MiB: nothing the check before the stop reads tells it from an honest
// one, and it would pass MaxUnpackedSizeMiB (2) whole. Refused once its 101st
// byte comes, and undone in the same request.
TEST_F(Bounds, AnEntryThatInflatesPastItsDeclaredSizeIsRefusedAndUndone) {
  AgentOfItsOwn();  // version 1 runs, version 2 is published
  Configure([](auto& config) { config["MaxUnpackedSizeMiB"] = 2; });
  const fs::path package = packages_ / "yupa" / "VOVARU.zip";
  ArchiveMaker::Extend(package).File("VOVARU/data/bomb.bin", std::string(10 << 20, '\0')).Close();
  LieAbout(package, "VOVARU/data/bomb.bin", {.size = 100});
  fs::remove(packages_ / "yupa" / "VOVARU.zip.MD5");  // the server digests what it serves
  WriteText(packages_ / "yupa" / "VOVARU.md5", "version 2 with a bomb");
  const auto body = Body(UpdateFixture::Ask().output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  EXPECT_NE(body.value("statusDescription", "")
                .find("Refused archive entry \"VOVARU/data/bomb.bin\": it unpacks to more than "
                      "the 100 bytes it declares"),
            std::string::npos)
      << body;
  // The old agent back and running, nothing of the package left on the drive.
  EXPECT_EQ(Version(), "YUPA 1\r\n");
  EXPECT_EQ(Setting("RegisterID"), kIdentity);
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  EXPECT_FALSE(JournalLeft());
  EXPECT_FALSE(fs::exists(Legacy("VOVARU.unpacking")));
  EXPECT_FALSE(fs::exists(Legacy("VOVARUBKP")));
  for (const auto& entry : fs::recursive_directory_iterator(machine_.root())) {
    EXPECT_NE(entry.path().filename(), "bomb.bin") << entry.path();
  }
}

TEST_F(Bounds, ARecoveryStopsTheAgentWhoseRunningProgramHoldsTheFolder) {
  AgentOfItsOwn();
  MachineTool({"kill-at", "uninstall-data"});
  ASSERT_EQ(UpdateFixture::Ask().output, "");  // killed with the new folder in place
  MachineTool({"kill-at", ""});
  // The service manager started the controller again, from the new folder,
  // and the running program holds its file open.
  MachineTool({"svc", "set-state", "PEXOYUPACTL", "running"});
  MachineTool({"lock", "C:\\Program Files (x86)\\VOVARU\\PEXOYUPACTL.exe", "on", "--while-running",
               "PEXOYUPACTL"});
  const auto body = Body(UpdateFixture::Ask().output);
  EXPECT_EQ(body["actionStatus"], "success") << body;
  ExpectUpdated();
}

// A small file system of its own for drive D:, for as long as the test runs.
class SmallDrive {
 public:
  SmallDrive(const fs::path& mountPoint, const char* size) : mountPoint_(mountPoint) {
    fs::create_directories(mountPoint_);
    mounted_ = ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, size) == 0;
  }
  ~SmallDrive() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool mounted() const { return mounted_; }
  // Fills the drive but for `leftBytes`.
  void Fill(std::uintmax_t leftBytes) const {
    const auto free = fs::space(mountPoint_).available;
    std::ofstream filler(mountPoint_ / "filler.bin", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (std::uintmax_t written = 0; written + leftBytes + block.size() <= free;
         written += block.size()) {
      filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

 private:
  fs::path mountPoint_;
  bool mounted_ = false;
};

TEST_F(Bounds, ADiskThatFillsUpWhileUnpackingIsUndoneInTheSameRequest) {
  MachineTool({"init", "--force", machine_.root().string()});
  MachineTool({"wait-scale", "0"});
  SmallDrive drive(machine_.root() / "drive_d", "size=24m");
  if (!drive.mounted()) GTEST_SKIP() << "mounting a file system needs root";
  Configure([](auto& config) { config["UnpackSpaceMarginMiB"] = 1; });
  // The agent lives on D:, installed there by the plug-in itself.
  MachineTool({"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "InstallationPath", "D:\\VOVARU\\"});
  WriteStatus({});
  ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
  const auto agent = [this](const char* relative) {
    return machine_.root() / "drive_d" / relative;
  };
  ASSERT_EQ(ReadFile(agent("VOVARU/version.txt")), "YUPA 1\r\n");
  MachineTool({"package", "--edition", "YUPA", "--version", "2", "--padding-mib", "4", "--out",
               (packages_ / "yupa").string()});
  // Once the agent is stopped, the disk is all but full.
  MachineTool({"kill-at", "--pause", "stopped"});
  const auto plugin = StartInstall("i1");
  ASSERT_TRUE(Paused());
  drive.Fill(256 * 1024);
  const auto body = Body(Resume(*plugin).output);
  EXPECT_EQ(body["actionStatus"], "failure") << body;
  EXPECT_NE(body.value("statusDescription", "").find("No space left on device"), std::string::npos)
      << body;
  // The old agent back and running in the same request, nothing left over.
  EXPECT_EQ(ReadFile(agent("VOVARU/version.txt")), "YUPA 1\r\n");
  EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  EXPECT_FALSE(fs::exists(agent("VOVARU.swapping")));
  EXPECT_FALSE(fs::exists(agent("VOVARU.unpacking")));
  EXPECT_FALSE(fs::exists(agent("VOVARUBKP")));
  // With the space back, the next request updates.
  fs::remove(agent("filler.bin"));
  EXPECT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
  EXPECT_EQ(ReadFile(agent("VOVARU/version.txt")), "YUPA 2\r\n");
}

TEST_F(Bounds, APackageThatDoesNotFitIsRefusedBeforeTheAgentIsStopped) {
  struct Row {
    const char* name;
    nlohmann::json settings;
    const char* refusal;
  };
  const Row rows[] = {
      {"more than the free space less the margin",
       {{"UnpackSpaceMarginMiB", 1}},
       "of which UnpackSpaceMarginMiB (1 MiB) must stay free"},
      {"the margin itself", {{"UnpackSpaceMarginMiB", 64}}, "UnpackSpaceMarginMiB (64 MiB)"},
      {"more than MaxUnpackedSizeMiB",
       {{"UnpackSpaceMarginMiB", 1}, {"MaxUnpackedSizeMiB", 2}},
       "more than MaxUnpackedSizeMiB (2 MiB)"},
      {"more entries than MaxPackageEntries",
       {{"UnpackSpaceMarginMiB", 1}, {"MaxPackageEntries", 3}},
       "entries, more than MaxPackageEntries (3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MachineTool({"init", "--force", machine_.root().string()});
    MachineTool({"wait-scale", "0"});
    SmallDrive drive(machine_.root() / "drive_d", "size=12m");
    if (!drive.mounted()) GTEST_SKIP() << "mounting a file system needs root";
    Configure([&](auto& config) {
      config.erase("MaxUnpackedSizeMiB");
      config["UnpackSpaceMarginMiB"] = 1;
    });
    MachineTool(
        {"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "InstallationPath", "D:\\VOVARU\\"});
    WriteStatus({});
    Publish("YUPA", 1);
    ASSERT_EQ(Body(UpdateFixture::Ask().output)["actionStatus"], "success");
    Configure([&](auto& config) { config.update(row.settings); });
    // 5 MiB to unpack where 12 MiB hold the agent: too much with a 1 MiB
    // margin once 8 MiB are taken.
    MachineTool({"package", "--edition", "YUPA", "--version", "2", "--padding-mib", "5", "--out",
                 (packages_ / "yupa").string()});
    if (row.name == std::string("more than the free space less the margin")) drive.Fill(5 << 20);
    const std::string before = Log();
    const auto body = Body(UpdateFixture::Ask().output);
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    EXPECT_NE(body.value("statusDescription", "").find(row.refusal), std::string::npos) << body;
    EXPECT_EQ(Log().substr(before.size()).find("Stopping service"), std::string::npos);
    EXPECT_EQ(ReadFile(machine_.root() / "drive_d/VOVARU/version.txt"), "YUPA 1\r\n");
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  }
}

TEST_F(Bounds, APackageWithANameWindowsCannotTakeIsRefusedBeforeTheAgentIsStopped) {
  AgentOfItsOwn();
  const fs::path package = packages_ / "yupa" / "VOVARU.zip";
  for (const char* name : {"VOVARU/CON", "VOVARU/a.exe:stream", "VOVARU/COM\u00b9.txt",
                           "VOVARU/CONIN$", "VOVARU/what?.txt"}) {
    SCOPED_TRACE(name);
    ArchiveMaker(package).File("VOVARU/version.txt", "YUPA 3\r\n").File(name, "special").Close();
    fs::remove(packages_ / "yupa" / "VOVARU.zip.MD5");
    WriteText(packages_ / "yupa" / "VOVARU.md5", std::string("special ") + name);
    const std::string before = Log();
    const auto body = Body(UpdateFixture::Ask().output);
    EXPECT_EQ(body["actionStatus"], "failure") << body;
    EXPECT_NE(body.value("statusDescription", "").find("Refused archive entry"), std::string::npos)
        << body;
    EXPECT_EQ(Log().substr(before.size()).find("Stopping service"), std::string::npos);
    EXPECT_EQ(Version(), "YUPA 1\r\n");
    EXPECT_EQ(Setting("RegisterID"), kIdentity);
    EXPECT_TRUE(Runs("PEXOYUPACTL") && Runs("PEXOScheduler"));
  }
}

}  // namespace
}  // namespace fendrel::test
