/*
 * Checks that a JSON value gets the same indented text through a stream, in memory and in a file,
 * and that writing a file either replaces it whole or leaves the old content alone. The file tests
 * work in a scratch folder, and several end by listing it, so a temporary file left behind fails
 * them. Failures are told apart by their code text, with AsException giving access to the code and
 * to the inner error.
 */
#include "common/json/serializer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fendrel::json;
using fendrel::test::PlantTemporaryLinks;
using fendrel::test::ReadFile;
using fendrel::test::ScratchFolder;
using fendrel::test::TemporaryFiles;
using fendrel::test::WriteText;
using nlohmann::ordered_json;
using testing::HasSubstr;

// Gives the tests the error code and inner error, which Text() does not offer separately. The
// check is an EXPECT because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
const fendrel::Exception& AsException(const fendrel::Error& error) {
  const auto* exception = error.As<fendrel::Exception>();
  EXPECT_NE(exception, nullptr) << error.Text();
  return *exception;
}

// Gives each test a scratch folder and removes it afterwards; TearDown also runs when an ASSERT
// has ended the test early.
class SerializerTest : public testing::Test {
 protected:
  void SetUp() override { folder_ = ScratchFolder("serializer_test"); }
  void TearDown() override { fs::remove_all(folder_); }

  // The folder holds exactly these names.
  void ExpectOnly(std::vector<std::string> names) {
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    // Links are listed under their own names, and an empty list demands an empty folder.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  fs::path folder_;
};

// Covers the forms whose layout differs: characters that get escaped, an empty and a filled list,
// a nested object and a null. The ordered type keeps the keys as written here, which the expected
// text relies on.
const ordered_json kValue = ordered_json::parse(
    R"({"text":"x<y>&z","number":1,"empty":[],"list":["a"],"nested":{"flag":true,"none":null}})");
constexpr std::string_view kWritten =
    "{\n"
    "   \"text\": \"x\\u003cy\\u003e\\u0026z\",\n"
    "   \"number\": 1,\n"
    "   \"empty\": [],\n"
    "   \"list\": [\n"
    "      \"a\"\n"
    "   ],\n"
    "   \"nested\": {\n"
    "      \"flag\": true,\n"
    "      \"none\": null\n"
    "   }\n"
    "}\n";

TEST_F(SerializerTest, WrittenForm) {
  std::ostringstream stream;
  ASSERT_TRUE(json::Serialize(stream, kValue).has_value());
  EXPECT_EQ(stream.str(), kWritten);
  EXPECT_EQ(json::WriteByteStream(kValue).value(), kWritten);
  EXPECT_EQ(json::WriteByteStream(nullptr).value(), "null\n");
}

TEST_F(SerializerTest, WriteFileReplacesTheFileWithReadWriteForEveryoneLessTheUmask) {
  const fs::path path = folder_ / "status.json";
  WriteText(path, "old content that is longer than the new one ............................");
  // The expected 0644 is 0666 less the bits of 022. The mask belongs to the whole process, so the
  // previous one is kept and put back.
  const mode_t previous = umask(022);
  ASSERT_TRUE(json::WriteFile(path.string(), kValue).has_value());
  umask(previous);
  EXPECT_EQ(ReadFile(path), kWritten);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ExpectOnly({"status.json"});
}

TEST_F(SerializerTest, KeepsTheModeOfAnExistingFileAndFollowsALink) {
  const fs::path real = folder_ / "real.json";
  WriteText(real, "old");
  // Mode 0600 is narrower than the 0644 seen in the test above, so a file given fresh default
  // permissions would be noticed.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, folder_ / "link.json");
  ASSERT_TRUE(json::WriteFile((folder_ / "link.json").string(), kValue).has_value());
  // Renaming a new file onto the link's own name would replace the link and leave real.json old.
  // The link must survive and the new text must arrive in its target.
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
  EXPECT_EQ(ReadFile(real), kWritten);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ExpectOnly({"link.json", "real.json"});
}

TEST_F(SerializerTest, FailingStream) {
  std::ostringstream stream;
  // With the stream already bad, every insertion fails, so Serialize has to report the stream's
  // state rather than assume the text arrived.
  stream.setstate(std::ios::badbit);
  auto serialized = json::Serialize(stream, kValue);
  ASSERT_FALSE(serialized.has_value());
  EXPECT_EQ(serialized.error().Text(), "ErrJSONFailedToSerialize");
}

TEST_F(SerializerTest, EmptyPathTouchesNothing) {
  const auto cwd = fs::current_path();
  // Inside the scratch folder, a file created under a relative name would show up in ExpectOnly.
  // The old directory is restored before the first ASSERT, which could otherwise leave the test
  // with the process still in there.
  fs::current_path(folder_);
  auto written = json::WriteFile("", kValue);
  fs::current_path(cwd);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(AsException(written.error()).GetErrorCode(), "JSONEmptyFilePath");
  EXPECT_EQ(AsException(written.error()).GetInnerError(), nullptr);
  ExpectOnly({});
}

TEST_F(SerializerTest, MissingFolderFailsToCreate) {
  // The parent folder is not created on demand. The outer text is only the code; the path that
  // failed is found in the inner error.
  const auto path = (folder_ / "missing" / "status.json").string();
  auto written = json::WriteFile(path, kValue);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "ErrJSONFileCreateError");
  ASSERT_NE(AsException(written.error()).GetInnerError(), nullptr);
  EXPECT_THAT(AsException(written.error()).GetInnerError()->Text(), HasSubstr(path));
}

TEST_F(SerializerTest, BytesThatAreNotUTF8AreWrittenAsTheReplacementCharacter) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"caf\xe9", "caf\xef\xbf\xbd"},                              // a local code page byte
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},                    // one mark per byte
      {"ab\xc3", "ab\xef\xbf\xbd"},                                // a sequence cut short
      {"\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},  // an encoded surrogate
      {"\xc3\xa9 ok", "\xc3\xa9 ok"},                              // valid text is kept
  };
  const fs::path path = folder_ / "status.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The nested braces build an object with the one key "v", since a list of pairs that start
    // with a string becomes an object. The same path is written each round, so every round after
    // the first also replaces a file.
    ASSERT_TRUE(json::WriteFile(path.string(), ordered_json{{"v", c.text}}).has_value());
    // Doubled braces in the format string stand for single ones in the output.
    EXPECT_EQ(ReadFile(path), fmt::format("{{\n   \"v\": \"{}\"\n}}\n", c.written));
  }
  ExpectOnly({"status.json"});
}

TEST_F(SerializerTest, FailingWriteLeavesTheOldFileByteForByte) {
  // A file size limit makes the write fail like a full disk (EFBIG instead of ENOSPC).
  const fs::path path = folder_ / "status.json";
  const std::string old = "{\n   \"CurrentMD5Value\": \"old\"\n}\n";
  WriteText(path, old);
  const ordered_json large{{"CurrentMD5Value", std::string(4096, 'x')}};

  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error the writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // The 4096 characters of the value cannot fit in 1024 bytes. Only the soft limit is lowered, so
  // it can be raised again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = json::WriteFile(path.string(), large);
  // Restored before the results are checked, because the limit applies to every file this process
  // writes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "ErrJSONFailedToSerialize");
  EXPECT_EQ(ReadFile(path), old);
  ExpectOnly({"status.json"});
}

TEST_F(SerializerTest, TemporaryNamesTakenByLinksLeaveTheOldFileAndTheLinkTargets) {
  const fs::path path = folder_ / "status.json";
  WriteText(path, "old");
  // The name an older writer used, and every name this writer would use.
  WriteText(folder_ / "victim", "victim");
  // The first round: a link sits on one fixed name that this writer does not use, so the write
  // succeeds and the link's target stays as it was.
  fs::create_symlink(folder_ / "victim", folder_ / "status.json.tmp");
  auto written = json::WriteFile(path.string(), kValue);
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(ReadFile(folder_ / "victim"), "victim");
  // The planted link goes first, so that whatever is still found would be the writer's own
  // leftover.
  fs::remove(folder_ / "status.json.tmp");
  EXPECT_EQ(TemporaryFiles(folder_), std::vector<std::string>{});

  WriteText(path, "old");
  // The second round: with links on all the names it would try, the writer must fail to create its
  // file rather than write through a link into the victim.
  PlantTemporaryLinks(path, folder_ / "victim");
  written = json::WriteFile(path.string(), kValue);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "ErrJSONFileCreateError");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ReadFile(folder_ / "victim"), "victim");
}

}  // namespace
