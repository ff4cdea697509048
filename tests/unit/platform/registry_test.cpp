// The registry and the system proxy on the stand-in machine.

#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_error.hpp"
#include "platform/system_proxy.hpp"
#include "support/machine.hpp"

namespace fendrel::platform {
namespace {

// Checks registry keys, and the proxy lookup that reads its settings from them, against a
// temporary machine that stores its registry in registry.json. Each test sets up its machine
// before touching a key, because without one no key can be opened or created. Most then write
// through one handle and read through another, so that the stored state is checked and not what a
// handle remembers.
constexpr auto kLM = RegistryRoot::kLocalMachine;

// The handle can both read and write, so one key serves for setting up and checking. For a path
// that exists already, in whatever case, it gives that key with its values.
RegistryKey CreateKey(std::string_view path, RegistryView view = RegistryView::k64) {
  auto key = RegistryKey::Create(kLM, path, RegistryAccess::kReadWrite, view);
  EXPECT_TRUE(key.has_value()) << path;
  return *std::move(key);
}

TEST(Registry, NamesMatchWithoutCaseAndKeepTheirCase) {
  test::StandInMachine machine("registry");
  auto key = CreateKey("SOFTWARE\\Brevik\\Agent");
  ASSERT_TRUE(key.SetString("InstallationPath", "C:\\X\\").has_value());
  // The second write replaces the data but not the spelling of the name, which stays as first
  // written.
  ASSERT_TRUE(key.SetString("INSTALLATIONPATH", "C:\\Y\\").has_value());  // the same value

  auto reopened =
      RegistryKey::Open(kLM, "software\\BREVIK\\agent", RegistryAccess::kRead, RegistryView::k64);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->GetString("installationpath").value_or("?"), "C:\\Y\\");

  // Creating with another case finds the existing key rather than a twin.
  auto twin = CreateKey("Software\\brevik\\AGENT");
  EXPECT_EQ(twin.GetString("InstallationPath").value_or("?"), "C:\\Y\\");
  // Lookups ignore case, so only the raw file can show which spelling was kept. A key's single
  // backslash stands doubled there, as JSON escapes it.
  const auto stored = test::ReadFile(machine.root() / "registry.json");
  EXPECT_NE(stored.find("\"HKLM\\\\SOFTWARE\\\\Brevik\\\\Agent\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"InstallationPath\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find("INSTALLATIONPATH"), std::string::npos) << stored;
}

TEST(Registry, ThirtyTwoBitViewIsItsOwnTree) {
  test::StandInMachine machine("registry");
  // Through the 32-bit view, SOFTWARE\VOVARU is kept as SOFTWARE\WOW6432Node\VOVARU, the path
  // under which the 64-bit view finds it below.
  auto wow = CreateKey("SOFTWARE\\VOVARU", RegistryView::k32);
  ASSERT_TRUE(wow.SetString("type", "YUPA").has_value());

  EXPECT_TRUE(IsSystemError(
      RegistryKey::Open(kLM, "SOFTWARE\\VOVARU", RegistryAccess::kRead, RegistryView::k64).error(),
      kErrorFileNotFound));
  auto native = RegistryKey::Open(kLM, "SOFTWARE\\WOW6432Node\\VOVARU", RegistryAccess::kRead,
                                  RegistryView::k64);
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(native->GetString("type").value_or("?"), "YUPA");
  // Outside SOFTWARE both views are one.
  auto system = CreateKey("SYSTEM\\Shared", RegistryView::k32);
  ASSERT_TRUE(system.SetDword("Start", 2).has_value());
  // The fallback 0 differs from the 2 written, so a failed read cannot pass. Query access is
  // enough to read a value.
  EXPECT_EQ(RegistryKey::Open(kLM, "SYSTEM\\Shared", RegistryAccess::kQuery, RegistryView::k64)
                ->GetDword("Start")
                .value_or(0),
            2u);
}

TEST(Registry, AbsentValuesAndOtherTypesAreToldApart) {
  test::StandInMachine machine("registry");
  auto key = CreateKey("SOFTWARE\\VOVARU", RegistryView::k32);
  ASSERT_TRUE(key.SetDword("DisplayVersion", 553).has_value());
  ASSERT_TRUE(key.SetString("type", "WIRA").has_value());

  // as_string picks the getter; want_code tells a name that is not there from a value of the other
  // type.
  struct Row {
    const char* name;
    bool as_string;
    std::uint32_t want_code;
  };
  for (const Row& row :
       {Row{"missing", true, kErrorFileNotFound},
        Row{"DisplayVersion", true, kErrorUnsupportedType},
        Row{"missing", false, kErrorFileNotFound}, Row{"type", false, kErrorUnsupportedType}}) {
    const auto error =
        row.as_string ? key.GetString(row.name).error() : key.GetDword(row.name).error();
    EXPECT_TRUE(IsSystemError(error, row.want_code)) << row.name << ": " << error.Text();
  }
  // The refused reads as a string have left the number as it was.
  EXPECT_EQ(key.GetDword("DisplayVersion").value_or(0), 553u);
  // Writing a string over a number changes its type.
  ASSERT_TRUE(key.SetString("DisplayVersion", "5.5.3").has_value());
  EXPECT_EQ(key.GetString("DisplayVersion").value_or("?"), "5.5.3");
}

TEST(Registry, AccessAndMissingMachine) {
  {
    // The machine lasts only for this block, so that the calls after it run without any.
    test::StandInMachine machine("registry");
    CreateKey("SOFTWARE\\VOVARU", RegistryView::k32);
    for (const auto access : {RegistryAccess::kRead, RegistryAccess::kQuery}) {
      auto key = RegistryKey::Open(kLM, "SOFTWARE\\VOVARU", access, RegistryView::k32);
      ASSERT_TRUE(key.has_value());
      // Opening with either access works; it is the write that is refused.
      EXPECT_TRUE(IsSystemError(key->SetString("x", "y").error(), kErrorAccessDenied));
    }
    auto closed = CreateKey("SOFTWARE\\VOVARU", RegistryView::k32);
    closed.Close();
    EXPECT_FALSE(closed.GetString("x").has_value());
  }
  // No machine: no key exists, none can be made.
  auto opened =
      RegistryKey::Open(kLM, "SOFTWARE\\VOVARU", RegistryAccess::kRead, RegistryView::k32);
  EXPECT_TRUE(IsSystemError(opened.error(), kErrorFileNotFound)) << opened.error().Text();
  EXPECT_FALSE(
      RegistryKey::Create(kLM, "SOFTWARE\\VOVARU", RegistryAccess::kReadWrite, RegistryView::k32)
          .has_value());
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  test::StandInMachine machine("registry");
  // 4 writers with 40 values each make 160 distinct names, w0v0 to w3v39. An update lost between
  // two processes shows as a missing name.
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips destructors, so cleaning up the machine stays
    // with the parent.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kValuesEach; ++i) {
        auto key = RegistryKey::Create(kLM, "SOFTWARE\\Shared", RegistryAccess::kReadWrite,
                                       RegistryView::k64);
        // After a first failure the child writes nothing more, and its exit status 1 tells the
        // parent.
        ok = ok && key && key->SetString(fmt::format("w{}v{}", w, i), "x").has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // All writers must have ended before the values are counted, or a late write would look like a
  // lost one.
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = RegistryKey::Open(kLM, "SOFTWARE\\Shared", RegistryAccess::kRead, RegistryView::k64);
  ASSERT_TRUE(key.has_value());
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kValuesEach; ++i) {
      EXPECT_TRUE(key->GetString(fmt::format("w{}v{}", w, i)).has_value()) << w << "/" << i;
    }
  }
}

TEST(SystemProxy, ReadsTheUsersInternetSettings) {
  test::StandInMachine machine("proxy");
  // The outer result says the lookup worked; the empty optional inside means no proxy.
  EXPECT_EQ(SystemProxyForURL("http://a.example/").value(), std::nullopt);  // no settings: direct
  auto settings = RegistryKey::Create(
      RegistryRoot::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
      RegistryAccess::kReadWrite, RegistryView::k64);
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(settings->SetString("ProxyServer", "proxy.corp:3128").has_value());
  // *.local covers pkg.local, and <local> covers names without a dot, such as intranet.
  ASSERT_TRUE(settings->SetString("ProxyOverride", "*.local;<local>").has_value());
  EXPECT_EQ(SystemProxyForURL("http://a.example/").value(), std::nullopt);  // not enabled
  ASSERT_TRUE(settings->SetDword("ProxyEnable", 1).has_value());
  EXPECT_EQ(SystemProxyForURL("https://a.example/x").value(), "http://proxy.corp:3128");
  EXPECT_EQ(SystemProxyForURL("http://intranet/").value(), std::nullopt);
  EXPECT_EQ(SystemProxyForURL("http://pkg.local/").value(), std::nullopt);
}

}  // namespace
}  // namespace fendrel::platform
