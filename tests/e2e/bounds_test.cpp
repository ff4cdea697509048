// Updates bounded by what the machine has, through the real binary: what is
// unpacked is what was checked.

#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/update_fixture.hpp"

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
  fs::remove(machine_.root() / "paused");
  const auto outcome = plugin->Finish();
  MachineTool({"kill-at", ""});
  EXPECT_EQ(Body(outcome.output)["actionStatus"], "success") << outcome.output;
  EXPECT_EQ(Version(), "YUPA 2\r\n");
  EXPECT_EQ(Setting("RegisterID"), kIdentity);
}

}  // namespace
}  // namespace fendrel::test
