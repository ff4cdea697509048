// Process and file identities: what the update's journal names its owner and
// its folders by.

#include "platform/identity.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessIdentity, OnlyTheProcessItWasTakenOfRunsUnderIt) {
  const std::string self = CurrentProcessIdentity();
  EXPECT_TRUE(ProcessIdentityRunning(self));
  // A child's identity, taken while it runs, names nothing once it has ended,
  // though its id may come back for another process.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string identity = CurrentProcessIdentity();
    (void)!::write(ready[1], identity.data(), identity.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  char buffer[256];
  const ssize_t length = ::read(ready[0], buffer, sizeof buffer);
  ::close(ready[0]);
  ASSERT_GT(length, 0);
  ::waitpid(child, nullptr, 0);
  const std::string ended(buffer, static_cast<std::size_t>(length));
  EXPECT_FALSE(ProcessIdentityRunning(ended));

  const auto colon = self.rfind(':');
  const std::string pid = self.substr(0, self.find(':'));
  for (const std::string& text : {
           self.substr(0, colon) + ":1",                // this id, another start
           "x" + self,                                  // not a number
           pid + ":another-boot" + self.substr(colon),  // another boot
           std::string(""),
           std::string("0:a:1"),
           pid,
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ProcessIdentityRunning(text));
  }
}

TEST(FileIdentity, ARenameKeepsItAndAnotherFolderHasItsOwn) {
  const fs::path root = fs::temp_directory_path() / ("identity-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  const auto a = FileIdentity((root / "a").string());
  const auto b = FileIdentity((root / "b").string());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  fs::rename(root / "a", root / "renamed");
  EXPECT_EQ(FileIdentity((root / "renamed").string()).value_or(""), *a);
  // A folder made anew at the old name is another folder.
  fs::create_directories(root / "a");
  EXPECT_NE(FileIdentity((root / "a").string()).value_or(*a), *a);
  EXPECT_FALSE(FileIdentity((root / "missing").string()).has_value());
  fs::remove_all(root);
}

}  // namespace
}  // namespace fendrel::platform
