// The installation from a legacy installer program, and the package's file
// name, on stand-in machines.

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "unit/plugin/brevikmanager/manager_fixture.hpp"

namespace fendrel::test {
namespace {

class InstallFromSource : public ManagerTest {
 protected:
  std::string LegacyType() const {
    auto key =
        platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, "SOFTWARE\\VOVARU",
                                    platform::RegistryAccess::kQuery, platform::RegistryView::k32);
    return key ? key->GetString("type").value_or("") : "<no key>";
  }
};

TEST_F(InstallFromSource, TheServerInstallerIsPreferred) {
  // The stand-in agent's folder carries both installers; put them where the
  // configuration says, then start from a machine whose agent is gone.
  InstallAgent("YUPA");
  const auto installers = TalvoraFolder() / "installers";
  std::filesystem::create_directories(installers);
  for (const char* setup : {"YUPASetup.exe", "WIRASetup.exe"}) {
    std::filesystem::copy_file(LegacyFolder() / setup, installers / setup);
  }
  config_.DownloadedYUPA = "installers\\YUPASetup.exe";
  config_.DownloadedWIRA = "installers\\WIRASetup.exe";
  ASSERT_TRUE(Manager().InstallBrevikFromSource("txn-f").has_value());
  EXPECT_EQ(LegacyType(), "WIRA");
  EXPECT_NE(Calls().find("WIRASetup.exe\" /S\n"), std::string::npos) << Calls();

  std::filesystem::remove_all(installers);
  auto installed = Manager().InstallBrevikFromSource("txn-f");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Text(),
            "Could not found the Brevik installer at location C:\\Program Files (x86)\\Talvora ");
}

TEST(PackageFileName, IsTheLastElementOfTheURLsPath) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://cdn.example/brevik/VOVARU.zip", "VOVARU.zip"},
      {"http://127.0.0.1:8080/files/yupa/VOVARU.zip?token=1#top", "VOVARU.zip"},
      {"https://cdn.example/brevik/", ""},
      {"https://cdn.example", ""},
  };
  for (const auto& [url, name] : rows) EXPECT_EQ(brevikmanager::PackageFileName(url), name) << url;
}

}  // namespace
}  // namespace fendrel::test
