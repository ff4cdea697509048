// Where the Talvora and legacy folders are, from the stand-in machine's registry.

#include "plugin/utils/locations.hpp"

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/system_error.hpp"
#include "support/machine.hpp"

namespace fendrel::utils {
namespace {

using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryView;

void SetImagePath(const std::string& image) {
  auto key = RegistryKey::Create(RegistryRoot::kLocalMachine, kTalvoraServiceKey,
                                 RegistryAccess::kReadWrite, RegistryView::k64);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SetString("ImagePath", image).has_value());
}

void SetInstallationPath(const std::string& path, RegistryView view = RegistryView::k32) {
  auto key = RegistryKey::Create(RegistryRoot::kLocalMachine, kVOVARUKey,
                                 RegistryAccess::kReadWrite, view);
  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own checks.
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->SetString("InstallationPath", path).has_value());
}

TEST(Locations, TalvoraFolderComesFromTheServiceCommandLine) {
  struct Case {
    const char* name;
    std::optional<std::string> image;   // nullopt: no ImagePath value
    std::optional<std::string> folder;  // nullopt: an error
  };
  // The path is cut after the first "Talvora": in the first row the word comes again in
  // TalvoraAgent.exe, yet the result ends at the folder. Quotes go only from the two ends of the
  // text, so in the lower-case row the one before " -s" stays. A "#" becomes a blank.
  const std::vector<Case> cases = {
      {"quoted with arguments",
       R"("C:\Program Files (x86)\Talvora\agent\TalvoraAgent.exe" -service)",
       R"(C:\Program Files (x86)\Talvora)"},
      {"unquoted", R"(C:\Talvora\agent.exe)", R"(C:\Talvora)"},
      {"# in the path", R"("C:\Apps#1\Talvora\agent.exe" -s)", R"(C:\Apps 1\Talvora)"},
      // Without the word (its case counts) nothing is cut: the text comes back whole.
      {"lower-case word", R"("C:\talvora\agent.exe" -s)", R"(C:\talvora\agent.exe" -s)"},
      {"no Talvora", R"("D:\Other\agent.exe")", R"(D:\Other\agent.exe)"},
      {"missing value", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInMachine machine("talvora-dir");
    if (c.image) {
      SetImagePath(*c.image);
    } else {
      // The key exists without the value, so the error below comes from reading ImagePath and not
      // from opening the key.
      ASSERT_TRUE(RegistryKey::Create(RegistryRoot::kLocalMachine, kTalvoraServiceKey,
                                      RegistryAccess::kReadWrite, RegistryView::k64)
                      .has_value());
    }
    auto folder = TalvoraInstallationDir();
    if (c.folder) {
      ASSERT_TRUE(folder.has_value()) << folder.error().Text();
      EXPECT_EQ(*folder, *c.folder);
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_TRUE(platform::IsSystemError(folder.error(), platform::kErrorFileNotFound));
    }
  }
  // Here even the service key is missing, which must be an error as well.
  test::StandInMachine machine("talvora-no-key");
  EXPECT_FALSE(TalvoraInstallationDir().has_value());
}

TEST(Locations, LegacyFoldersFollowTheInstallationPathOrTheTalvoraFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> installation;  // in the 32-bit view
    std::optional<std::string> image;         // the Talvora service
    std::string install_dir;                  // "!" for an error
    std::string parent;                       // "!" for an error
    std::string legacy;
    std::string backup;
  };
  const std::string talvora = R"("C:\Program Files (x86)\Talvora\agent\TalvoraAgent.exe" -service)";
  // A legacy folder taken from InstallationPath comes out in upper case; one from the Talvora
  // folder or the default keeps its case. With two trailing backslashes the install folder loses
  // both, but the legacy folder loses one: D:\APPS\VOVARU\, and the backup follows as
  // D:\APPS\VOVARUBKP\.
  const std::vector<Case> cases = {
      {"trailing backslash", R"(C:\Program Files (x86)\VOVARU\)", std::nullopt,
       R"(C:\Program Files (x86)\VOVARU)", R"(C:\Program Files (x86)\)",
       R"(C:\PROGRAM FILES (X86)\VOVARU)", R"(C:\PROGRAM FILES (X86)\VOVARUBKP)"},
      {"lower case", R"(c:\program files (x86)\vovaru\)", std::nullopt,
       R"(c:\program files (x86)\vovaru)", R"(c:\program files (x86)\)",
       R"(C:\PROGRAM FILES (X86)\VOVARU)", R"(C:\PROGRAM FILES (X86)\VOVARUBKP)"},
      {"two trailing backslashes", "D:\\Apps\\VOVARU\\\\", std::nullopt, R"(D:\Apps\VOVARU)",
       R"(D:\Apps\)", R"(D:\APPS\VOVARU\)", R"(D:\APPS\VOVARUBKP\)"},
      // Read as if it ended in a backslash: the backup must differ from the folder.
      {"no backslash at the end", R"(E:\VOVARU)", std::nullopt, R"(E:\VOVARU)", R"(E:\)",
       R"(E:\VOVARU)", R"(E:\VOVARUBKP)"},
      {"no key, a Talvora service", std::nullopt, talvora, "!", R"(C:\Program Files (x86)\)",
       R"(C:\Program Files (x86)\VOVARU)", R"(C:\Program Files (x86)\VOVARUBKP)"},
      {"no key, no Talvora service", std::nullopt, std::nullopt, "!", "!",
       R"(C:\Program Files (x86)\VOVARU)", R"(C:\Program Files (x86)\VOVARUBKP)"},
      {"an empty value counts as none", "", R"("D:\Talvora\a.exe")", "", R"(D:\)", R"(D:\VOVARU)",
       R"(D:\VOVARUBKP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInMachine machine("legacy-dirs");
    // An empty string is still written, unlike nullopt: that is how the last row gets a key with
    // an empty value.
    if (c.installation) SetInstallationPath(*c.installation);
    if (c.image) SetImagePath(*c.image);
    auto install_dir = GetVOVARUInstallDir();
    // "!" stands for an error, which keeps it apart from the empty text that the last row returns
    // as a success.
    EXPECT_EQ(install_dir ? *install_dir : "!", c.install_dir);
    // Falls back to the Talvora folder's parent but has no default: with neither value it is an
    // error, while the two locations below still give a path.
    auto parent = LegacyParentDir();
    EXPECT_EQ(parent ? *parent : "!", c.parent);
    EXPECT_EQ(VOVARUDirLocation(), c.legacy);
    EXPECT_EQ(VOVARUBackupDirLocation(), c.backup);
    // The raw value, with its case and trailing backslashes; a missing key gives empty text and no
    // error.
    EXPECT_EQ(GetVOVARUInstallationPath(), c.installation.value_or(""));
  }
}

TEST(Locations, OnlyThe32BitViewCounts) {
  test::StandInMachine machine("legacy-view");
  // Written only to the 64-bit view; if it were read, the folder below would be D:\WRONG\VOVARU.
  SetInstallationPath(R"(D:\Wrong\VOVARU\)", RegistryView::k64);
  EXPECT_EQ(GetVOVARUInstallationPath(), "");
  // With no Talvora service on this machine either, the default is what remains.
  EXPECT_EQ(VOVARUDirLocation(), R"(C:\Program Files (x86)\VOVARU)");
}

}  // namespace
}  // namespace fendrel::utils
