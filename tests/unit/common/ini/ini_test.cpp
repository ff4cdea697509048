// The INI reader and writer: the file form kept, keys and sections added in
// their places, the lined-up layout, value references.

#include "common/ini/ini.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"

namespace fendrel::ini {
namespace {

// The legacy agent's PexoMobile.ini as it ships: CRLF, comments, blank lines.
constexpr std::string_view kPexoMobile =
    "; PEXO mobile agent settings\r\n"
    "[MACHINE_INFO]\r\n"
    "AgentType=YUPA\r\n"
    "RegisterID=E1_1700000000\r\n"
    "DCRegId=4711\r\n"
    "MachineName=%(HostName)s\r\n"
    "HostName=PC01\r\n"
    "\r\n"
    "# communication\r\n"
    "[SERVER]\r\n"
    "Url=https://dc.example/agent\r\n"
    "Port=443\r\n";

TEST(Ini, AFileWhoseValuesDidNotChangeIsWrittenBackUnchanged) {
  for (const std::string& text : {std::string(kPexoMobile), std::string("\xEF\xBB\xBF[A]\nk=v\n"),
                                  std::string("[A]\nk=v"), std::string()}) {
    EXPECT_EQ(File::Parse(text).Render(), text);
  }
  // Setting a value to what it is changes nothing either.
  File file = File::Parse(kPexoMobile);
  file.Set("SERVER", "Port", "443");
  EXPECT_EQ(file.Render(), kPexoMobile);
}

TEST(Ini, CarriageReturnsInsideLinesOfMixedEndingsAreKept) {
  // Lines end in LF; some stray lines carry a CR of their own, one even two.
  const std::string text = "[A]\nstray\r\nmore\r\r\nk=v\n";
  EXPECT_EQ(File::Parse(text).Render(), text);
  // In a CR LF file one CR ends each line, and a second one stays.
  const std::string crlf = "[A]\r\nstray\r\r\nk=v\r\n";
  EXPECT_EQ(File::Parse(crlf).Render(), crlf);
  // A CR at the very end, with no LF after it, ends no line.
  EXPECT_EQ(File::Parse("[A]\r\n\r\r").Render(), "[A]\r\n\r\r");
  // A key's value never keeps the CR: it is written back as key=value.
  EXPECT_EQ(File::Parse("[A]\nk=v\r\n").Get("A", "k"), "v");
  EXPECT_EQ(File::Parse("[A]\nk=v\r\n").Render(), "[A]\nk=v\n");
}

TEST(Ini, ASectionLineWithATrailingCommentIsThatSection) {
  File file = File::Parse("[MACHINE_INFO] ; note\r\nAgentType=YUPA\r\n [ SERVER ]  # end\r\n");
  EXPECT_TRUE(file.HasSection("MACHINE_INFO"));
  EXPECT_EQ(file.Get("MACHINE_INFO", "AgentType"), "YUPA");
  EXPECT_TRUE(file.HasSection("SERVER"));
  file.Set("MACHINE_INFO", "AgentType", "WIRA");
  file.Set("MACHINE_INFO", "DCRegId", "4711");
  // Updated and added in the one section, the header lines kept as they stood.
  EXPECT_EQ(file.Render(),
            "[MACHINE_INFO] ; note\r\nAgentType=WIRA\r\nDCRegId=4711\r\n [ SERVER ]  # end\r\n");
}

TEST(Ini, ReadsNamesWithTheirCaseAndValuesTrimmed) {
  const File file = File::Parse("top = 1\n[S]\n  Key =  spaced value  \nkey=lower\n[S]\nlate=2\n");
  EXPECT_EQ(file.Get("S", "Key"), "spaced value");
  EXPECT_EQ(file.Get("S", "key"), "lower");
  EXPECT_EQ(file.Get("s", "Key"), std::nullopt);
  EXPECT_EQ(file.Get("S", "late"), "2");  // a repeated section counts as one
  EXPECT_EQ(file.Get("", "top"), "1");
  EXPECT_FALSE(file.HasSection("s"));
  EXPECT_TRUE(file.HasSection("S"));
}

TEST(Ini, SetsKeysInPlaceAndAddsThemAtTheEndOfTheirSectionOrFile) {
  struct Case {
    const char* name;
    std::string section, key, value;
    std::string expected;
  };
  const std::string text = "; head\n[A]\nx = 1\ny=2\n\n; about B\n[B]\nz=3\n";
  const std::vector<Case> cases = {
      {"changed key, normalised", "A", "x", "9", "; head\n[A]\nx=9\ny=2\n\n; about B\n[B]\nz=3\n"},
      {"new key after the section's last key", "A", "w", "0",
       "; head\n[A]\nx=1\ny=2\nw=0\n\n; about B\n[B]\nz=3\n"},
      {"new key in the last section", "B", "v", "",
       "; head\n[A]\nx=1\ny=2\n\n; about B\n[B]\nz=3\nv=\n"},
      {"new section at the end", "C", "k", "v",
       "; head\n[A]\nx=1\ny=2\n\n; about B\n[B]\nz=3\n[C]\nk=v\n"},
      {"default section at the top", "", "k", "v",
       "k=v\n; head\n[A]\nx=1\ny=2\n\n; about B\n[B]\nz=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File file = File::Parse(text);
    file.Set(c.section, c.key, c.value);
    EXPECT_EQ(file.Render(), c.expected);
  }
}

TEST(Ini, AStrayLineIsKeptWhereItStood) {
  const std::string text = "[A]\nnot a key\nk=v\n=no name\n[broken\n";
  File file = File::Parse(text);
  EXPECT_EQ(file.Render(), text);
  file.Set("A", "k", "w");
  EXPECT_EQ(file.Render(), "[A]\nnot a key\nk=w\n=no name\n[broken\n");
}

TEST(Ini, TheAlignedLayoutLinesUpEachSectionAfterItsLongestKey) {
  File file =
      File::Parse("[MACHINE_INFO]\r\nAgentType=WIRA\r\nID=1\r\n[X]\r\nlonger_key=2\r\nk=3\r\n");
  EXPECT_EQ(file.Render(Layout::kAligned),
            "[MACHINE_INFO]\r\nAgentType = WIRA\r\nID        = 1\r\n[X]\r\nlonger_key = 2\r\n"
            "k          = 3\r\n");
}

TEST(Ini, ValueReferencesAreFilledFromTheSectionThenTheDefaultSection) {
  const File file = File::Parse(
      "host=DEFAULT\n"
      "[M]\n"
      "Name=%(HostName)s\n"
      "HostName=PC01\n"
      "Fallback=%(host)s-x\n"
      "Chain=%(Name)s/%(Fallback)s\n"
      "Unknown=%(nothing)s\n"
      "Loop=%(Loop)s\n"
      "Twice=%(Twice)s%(Twice)s\n");
  EXPECT_EQ(file.GetExpanded("M", "Name"), "PC01");
  EXPECT_EQ(file.GetExpanded("M", "Fallback"), "DEFAULT-x");
  EXPECT_EQ(file.GetExpanded("M", "Chain"), "PC01/DEFAULT-x");
  EXPECT_EQ(file.GetExpanded("M", "Unknown"), "%(nothing)s");
  EXPECT_EQ(file.GetExpanded("M", "Loop"), "%(Loop)s");  // ends; does not grow
  EXPECT_LE(file.GetExpanded("M", "Twice")->size(), 64u * 1024);
  EXPECT_EQ(file.Get("M", "Name"), "%(HostName)s");
  EXPECT_EQ(file.GetExpanded("M", "missing"), std::nullopt);
}

TEST(Ini, SavingReplacesTheFileWholeAndLoadingAMissingFileFails) {
  const auto folder = test::ScratchFolder("ini");
  const auto path = (folder / "PexoMobile.ini").string();
  test::WriteText(path, std::string(kPexoMobile));
  auto file = File::Load(path);
  ASSERT_TRUE(file.has_value());
  file->Set("MACHINE_INFO", "DCRegId", "");
  ASSERT_TRUE(file->Save(path).has_value());
  EXPECT_NE(test::ReadFile(path).find("DCRegId=\r\n"), std::string::npos);
  EXPECT_EQ(test::TemporaryFiles(folder), std::vector<std::string>{});

  auto missing = File::Load((folder / "none.ini").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("none.ini"), std::string::npos);
  // A folder that cannot take the file: an error, nothing written.
  EXPECT_FALSE(file->Save((folder / "no" / "such.ini").string()).has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace fendrel::ini
