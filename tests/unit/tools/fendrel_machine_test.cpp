// fendrel-machine and the stand-in programs, run as the plug-in and a user
// run them: real processes on a fresh stand-in machine.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/standin/registry_store.hpp"
#include "platform/standin/service_store.hpp"
#include "support/machine.hpp"

namespace fendrel::test {
namespace {

constexpr const char* kFolder = "C:\\Program Files (x86)\\VOVARU";

// The -1 stays when a program could not be run, so a comparison with an expected exit code of 0,
// 1, 2, 3 or 128 fails as well.
struct Outcome {
  int exit_code = -1;
  std::string output;
};

// The command is the program followed by its arguments, and must not be empty, since the failure
// message names its first element. A program that cannot be run is noted with EXPECT, as ASSERT
// cannot be used in a function that returns a value; the caller then gets the default outcome.
Outcome RunCommand(std::vector<std::string> command) {
  auto ran = platform::RunProgram(command, true);
  EXPECT_TRUE(ran.has_value()) << command.front();
  if (!ran) return {};
  return {ran->exit_code, ran->output};
}

Outcome Tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "fendrel-machine");
  return RunCommand(std::move(arguments));
}

// Takes off one line end, the last, so that a table can give the expected text without it. Line
// ends inside the output stay: "a\nb\n" becomes "a\nb", which is how a listing of two registry
// values is compared.
std::string Line(const Outcome& outcome) {
  std::string text = outcome.output;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Unpacks the package by hand, as a user would, into the folder that holds VOVARU.
void Unpack(const std::filesystem::path& zip_file, const std::filesystem::path& parent) {
  int error = 0;
  zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY, &error);
  // ASSERT returns from this function and not from the test that called it. The test goes on, and
  // then fails at the files it expects to find.
  ASSERT_NE(archive, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(archive, index, 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
    const auto target = parent / name;
    // A name ending in a slash is a folder: it has no content to read, and no recorded permission
    // bits are put on it.
    if (name.ends_with('/')) {
      std::filesystem::create_directories(target);
      continue;
    }
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    // zip_fread gives the number of bytes read, or -1 on an error, so one comparison with the
    // declared size catches both a failure and an entry shorter than it declares.
    ASSERT_EQ(zip_fread(file, content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    WriteText(target, content);
    // The high 16 bits of the external attributes hold the Unix mode, and the mask leaves the
    // permission bits without the file type. For a program, 0x81ED0000 shifted is 0x81ED, octal
    // 100755, and masked 0755. Without this step the unpacked programs could not be run, and the
    // tests that tell programs by their execute bit would find none.
    std::filesystem::permissions(target,
                                 static_cast<std::filesystem::perms>((attributes >> 16) & 0777));
  }
  zip_close(archive);
}

std::optional<std::string> RegistryText(const standin::Machine& machine, const std::string& key,
                                        const std::string& name) {
  std::optional<std::string> text;
  auto read = machine.Read([&](standin::Documents& documents) -> Result<> {
    // Two questions in one condition: whether the lookup worked, and whether it found a value.
    // Either failing leaves the text empty, so nullopt means "no such value" or "could not be
    // looked up"; the EXPECT below covers the reading of the machine as a whole.
    auto value = standin::GetValue(documents, key, name);
    if (value && *value) text = standin::DataText(**value);
    return {};
  });
  EXPECT_TRUE(read.has_value());
  return text;
}

std::map<std::string, std::string> Services(const standin::Machine& machine) {
  // State and image path are joined into one string, such as "stopped C:\V\x.exe", so a test
  // checks both at once. The map compares names by exact case, and indexing it with an unknown
  // name adds an empty string, so a test for absence has to use count.
  std::map<std::string, std::string> services;
  auto read = machine.Read([&](standin::Documents& documents) -> Result<> {
    auto list = standin::ListServices(documents);
    if (!list) return Fail(list.error());
    for (const auto& s : *list) {
      services[s.name] = std::string(platform::ServiceStateName(s.state)) + " " + s.image_path;
    }
    return {};
  });
  EXPECT_TRUE(read.has_value());
  return services;
}

class FendrelMachine : public ::testing::Test {
 protected:
  void SetUp() override { UseStandInPrograms(); }
};

TEST_F(FendrelMachine, InitThenInspectAndChangeTheMachine) {
  StandInMachine scratch("tool");
  // A second machine, below the folder of the scratch one. The environment variable set next
  // points the tool at it, so init has to build it from nothing instead of finding what
  // StandInMachine made.
  const auto root = scratch.folder() / "fresh";
  ::setenv("FENDREL_MACHINE", root.c_str(), 1);
  ASSERT_EQ(Tool({"init"}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "drive_c/Program Files (x86)/Talvora/agent"));
  // The steps run in order on the one machine, and most rest on what earlier ones left: a value is
  // set, read, deleted, and then deleted again to see the refusal. A step moved or dropped changes
  // what later ones should expect.
  struct Step {
    std::vector<std::string> arguments;
    // 0 is success, 1 a command that was understood but refused or failed, 2 a command line that
    // was not accepted, such as an unknown command or one argument too many.
    int exit_code;
    std::string output;  // the whole output, or after '~' a part of it
  };
  // What the rows fix together: --32 leads to the WOW6432Node branch, so a key set with it shows
  // up there and is missing without it. Registry keys, value names, service names and paths are
  // found whatever their case, while listings give them as first written. Deleting the last key
  // leaves its parent, which then lists as empty with exit code 0. An I/O error may be given by
  // name or by number, 28 being "No space left on device" on Linux.
  const Step steps[] = {
      {{"svc", "list"},
       0,
       "Talvora\trunning\t\"C:\\Program Files (x86)\\Talvora\\agent\\TalvoraAgent.exe\" -service"},
      {{"reg", "get", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Talvora", "ImagePath"},
       0,
       "\"C:\\Program Files (x86)\\Talvora\\agent\\TalvoraAgent.exe\" -service"},
      {{"init"}, 1, ""},                                        // not empty any more
      {{"init", "--force", scratch.folder().string()}, 1, ""},  // not a machine: kept
      {{"os"}, 0, "workstation"},
      {{"os", "server"}, 0, ""},
      {{"os"}, 0, "server"},
      {{"os", "mainframe"}, 1, ""},
      {{"wait-scale", "0"}, 0, ""},
      {{"wait-scale"}, 0, "0"},
      {{"wait-scale", "-1"}, 2, ""},  // misuse
      {{"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "InstallationPath", "D:\\Apps\\VOVARU\\"},
       0,
       ""},
      {{"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "count", "7", "--type", "REG_DWORD"},
       0,
       ""},
      {{"reg", "set", "HKLM\\SOFTWARE\\VOVARU", "count", "x", "--type", "REG_DWORD"}, 1, ""},
      {{"reg", "set", "HKLM\\SOFTWARE\\VOVARU", "count", "1", "--type", "REG_BINARY"}, 1, ""},
      {{"reg", "get", "--32", "hklm\\software\\vovaru", "INSTALLATIONPATH"},
       0,
       "D:\\Apps\\VOVARU\\"},
      {{"reg", "get", "HKLM\\SOFTWARE\\VOVARU"}, 1, ""},  // the 64-bit view has none
      {{"reg", "list", "HKLM\\SOFTWARE\\WOW6432Node"}, 0, "VOVARU\\"},
      {{"reg", "get", "--32", "HKLM\\SOFTWARE\\VOVARU"},
       0,
       "InstallationPath\tREG_SZ\tD:\\Apps\\VOVARU\\\ncount\tREG_DWORD\t7"},
      {{"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU", "count"}, 0, ""},
      {{"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU", "count"}, 1, ""},
      {{"reg", "delete", "--32", "HKLM\\SOFTWARE\\VOVARU"}, 0, ""},
      {{"reg", "list", "HKLM\\SOFTWARE\\WOW6432Node"}, 0, ""},
      {{"svc", "add", "PEXOScheduler", "--image", "C:\\V\\PEXOScheduler.exe", "--state", "paused"},
       0,
       ""},
      {{"svc", "state", "pexoscheduler"}, 0, "paused"},
      {{"svc", "set-state", "PEXOScheduler", "stop-pending"}, 0, ""},
      {{"svc", "set-state", "PEXOScheduler", "sleeping"}, 1, ""},
      {{"svc", "start-fails", "PEXOScheduler", "on"}, 0, ""},
      {{"svc", "stop-hangs", "PEXOScheduler", "on"}, 0, ""},
      {{"svc", "list"},
       0,
       "~PEXOScheduler\tstop-pending\tC:\\V\\PEXOScheduler.exe\tstart-fails\tstop-hangs"},
      {{"svc", "delete", "PEXOScheduler"}, 0, ""},
      {{"svc", "state", "PEXOScheduler"}, 1, ""},
      {{"reg", "list", "HKLM\\SYSTEM\\CurrentControlSet\\Services"}, 0, "Talvora\\"},
      {{"path", "C:\\PROGRAM FILES (X86)\\talvora"},
       0,
       (root / "drive_c/Program Files (x86)/Talvora").string()},
      {{"path", "--windows", (root / "drive_c/Program Files (x86)/Talvora").string()},
       0,
       "C:\\Program Files (x86)\\Talvora"},
      {{"fail-io"}, 0, "off"},
      {{"fail-io", "3", "EIO"}, 0, ""},
      {{"fail-io"}, 0, "operation 3 fails with Input/output error"},
      {{"fail-io", "2", "28"}, 0, ""},
      {{"fail-io"}, 0, "operation 2 fails with No space left on device"},
      {{"fail-io", "0", "EIO"}, 1, ""},
      {{"fail-io", "2", "EWHAT"}, 1, ""},
      {{"fail-io", "2"}, 1, ""},
      {{"fail-io", "1", "EIO", "3"}, 2, ""},
      {{"fail-io"}, 0, "operation 2 fails with No space left on device"},  // refusals kept it
      {{"fail-io", "4", "kill", "--on", "*/PexoMobile.ini.*.tmp"}, 0, ""},
      {{"fail-io"}, 0, "operation 4 on */PexoMobile.ini.*.tmp kills the plug-in"},
      {{"fail-io", "1", "kill"}, 0, ""},
      {{"fail-io"}, 0, "operation 1 kills the plug-in"},
      {{"fail-io", "off"}, 0, ""},
      {{"fail-io"}, 0, "off"},
      {{"nonsense"}, 2, ""},
  };
  for (const Step& step : steps) {
    const auto outcome = Tool(step.arguments);
    const std::string what = fmt::format("fendrel-machine {}", fmt::join(step.arguments, " "));
    EXPECT_EQ(outcome.exit_code, step.exit_code) << what;
    // Three ways to judge a step. With '~', the rest must occur somewhere in the output, which the
    // service listing needs because Talvora is listed too. Otherwise a step that should succeed
    // must print exactly the given text. For a step that should fail only the exit code is
    // compared, so the empty output in those rows says nothing about the message.
    if (step.output.starts_with('~')) {
      EXPECT_NE(outcome.output.find(step.output.substr(1)), std::string::npos) << what << "\n"
                                                                               << outcome.output;
    } else if (step.exit_code == 0) {
      EXPECT_EQ(Line(outcome), step.output) << what;
    }
  }
  // The scratch machine's own document must have outlived the refused "init --force", which was
  // given scratch.folder() and may not clear a folder that is not a machine.
  EXPECT_TRUE(std::filesystem::exists(scratch.root() / "machine.json"));
  // A document edited into a wrong shape: an error, no crash.
  WriteText(root / "services.json", "{\"Talvora\": 5}");
  EXPECT_EQ(Tool({"svc", "list"}).exit_code, 1);
  ::unsetenv("FENDREL_MACHINE");
  EXPECT_EQ(Tool({"svc", "list"}).exit_code, 1);  // no machine named
}

TEST_F(FendrelMachine, PackageHoldsTheAgentWithItsDigests) {
  StandInMachine machine("package");
  const auto out = machine.folder();
  // Four packages for comparison: a and b are made with equal arguments, c differs from a in the
  // version alone, and d in the edition alone. Each digest comparison below therefore turns on one
  // argument.
  ASSERT_EQ(Tool({"package", "--edition", "WIRA", "--version", "7", "--out", (out / "a").string()})
                .exit_code,
            0);
  ASSERT_EQ(Tool({"package", "--edition", "WIRA", "--version", "7", "--out", (out / "b").string()})
                .exit_code,
            0);
  ASSERT_EQ(Tool({"package", "--edition", "WIRA", "--version", "8", "--out", (out / "c").string()})
                .exit_code,
            0);
  ASSERT_EQ(Tool({"package", "--edition", "YUPA", "--version", "7", "--out", (out / "d").string()})
                .exit_code,
            0);
  // Edition names are matched by case: "wira" counts as misuse, not as a package that could not be
  // made.
  EXPECT_EQ(Tool({"package", "--edition", "wira", "--out", (out / "e").string()}).exit_code, 2);

  const std::string md5 = ReadFile(out / "a/VOVARU.md5");
  // An MD5 digest is 16 bytes, so 32 hex digits. This size leaves no room for a line end or a file
  // name after it.
  EXPECT_EQ(md5.size(), 32u);
  EXPECT_EQ(ReadFile(out / "a/VOVARU.zip.MD5"), md5);
  // The system's md5sum gives a second opinion on the digest the tool wrote. It prints the digest,
  // then the file's name, hence the first 32 characters.
  EXPECT_EQ(Line(RunCommand({"md5sum", (out / "a/VOVARU.zip").string()})).substr(0, 32), md5);
  EXPECT_EQ(ReadFile(out / "b/VOVARU.md5"), md5);  // the same package, byte for byte
  EXPECT_NE(ReadFile(out / "c/VOVARU.md5"), md5);
  EXPECT_NE(ReadFile(out / "d/VOVARU.md5"), md5);

  // Both packages have VOVARU as their top folder, so each needs a parent of its own or their
  // files would mix and the edition checks below would mean nothing.
  Unpack(out / "a/VOVARU.zip", out / "wira");
  Unpack(out / "d/VOVARU.zip", out / "yupa");
  const auto wira = out / "wira/VOVARU";
  for (const char* file :
       {"PexoMobile.ini", "Configuration/DeviceList.ini", "Uninstall/uninstall.exe",
        "Uninstall/uninstall.xml", "Uninstall/uninstall.dat", "QELHelpDesk.exe", "InstWebroot.exe",
        "PEXOKill.exe", "PEXOWIRACTL.exe", "PEXOScheduler.exe", "PEXOPasswordVault.exe",
        "bin/PEXOappr.exe", "VC_redist.x86.exe", "PexoShell.dll", "YUPASetup.exe",
        "WIRASetup.exe"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(wira / file)) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(out / "yupa/VOVARU/PEXOYUPACTL.exe"));
  // The device list is in the WIRA package, as the loop above checks, and must be missing from the
  // YUPA one.
  EXPECT_FALSE(std::filesystem::exists(out / "yupa/VOVARU/Configuration/DeviceList.ini"));
  // The recorded permission bits: programs run, the rest do not.
  using std::filesystem::perms;
  // The mask keeps the nine read, write and execute bits, so that the comparison is with a plain
  // octal mode.
  EXPECT_EQ(std::filesystem::status(wira / "QELHelpDesk.exe").permissions() & perms::all,
            static_cast<perms>(0755));
  EXPECT_EQ(std::filesystem::status(wira / "PexoMobile.ini").permissions() & perms::all,
            static_cast<perms>(0644));
  // Section name and key are searched as one text with their CRLF line ends. The key under another
  // section, or lines ended by a bare LF, would not match.
  EXPECT_NE(ReadFile(wira / "PexoMobile.ini").find("[MACHINE_INFO]\r\nAgentType=WIRA\r\n"),
            std::string::npos);

  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_file((wira / "Uninstall/uninstall.xml").c_str()));
  const auto root = xml.child("SUF70UninstallData");
  // pugixml gives an empty string for a missing element, even below a missing root, so a wrong
  // document shows as a failed comparison and not as a crash.
  EXPECT_EQ(std::string(root.child_value("EXELocation")),
            "C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe");
  EXPECT_EQ(std::string(root.child_value("DataFilePath")),
            "C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.dat");
  EXPECT_FALSE(root.child("UninstallFiles").child("File").child("BackupFile").empty());
  EXPECT_EQ(std::distance(root.child("UninstallSupportFiles").children("Filename").begin(),
                          root.child("UninstallSupportFiles").children("Filename").end()),
            3);
  // The variables are gathered by name so that their order in the document does not matter. One
  // that is missing reads as an empty string and fails its comparison.
  std::map<std::string, std::string> vars;
  for (const auto& var : root.child("SessionVars").children("Var")) {
    vars[var.child_value("Name")] = var.child_value("Value");
  }
  EXPECT_EQ(vars["%VOVARUPath%"], kFolder);
  EXPECT_EQ(vars["%UninstallPath%"], std::string(kFolder) + "\\Uninstall");
  EXPECT_EQ(vars["%AppDrive%"], "C:");
}

// The entries of a zip by name, with their contents.
std::map<std::string, std::string> Entries(const std::filesystem::path& zip_file) {
  // Unlike Unpack, this puts nothing on disk, so it can also show names that a file system might
  // refuse or merge. Two entries of exactly one name would end up as one here, the later content
  // winning.
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* archive = zip_open(zip_file.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << zip_file;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    std::string content(stat.size, '\0');
    if (zip_file_t* file = zip_fopen_index(archive, index, 0)) {
      EXPECT_EQ(zip_fread(file, content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
      zip_fclose(file);
    }
    // The raw flag gives the name's bytes as stored, without libzip converting them from a guessed
    // encoding. The names with characters beyond ASCII must come back as exactly the bytes passed
    // on the command line.
    entries[zip_get_name(archive, index, ZIP_FL_ENC_RAW)] = content;
  }
  zip_close(archive);
  return entries;
}

// --small-files adds files of one byte; --extra-entry adds an entry under
// exactly the name given, one Windows would not take included; the agent's
// files stay as they are; the tool says what the entries declare in all.
TEST_F(FendrelMachine, PackageTakesSmallFilesAndEntriesOfAnyName) {
  StandInMachine machine("package-extras");
  const auto out = machine.folder();
  // Each name is trouble on Windows in its own way: a colon marks a stream of a file, COM with a
  // superscript one is a reserved device name, a dot at the end is dropped, and the last two
  // differ in case alone, so they mean one file there.
  const std::vector<std::string> names = {"VOVARU/a.exe:stream", "VOVARU/COM\u00b9.txt",
                                          "VOVARU/trail.", "VOVARU/\u00e9.txt",
                                          "VOVARU/\u00c9.txt"};
  std::vector<std::string> arguments = {"package",   "--edition", "YUPA",
                                        "--version", "2",         "--small-files",
                                        "3",         "--out",     (out / "x").string()};
  for (const auto& name : names) arguments.insert(arguments.end(), {"--extra-entry", name});
  const auto made = Tool(arguments);
  ASSERT_EQ(made.exit_code, 0);
  const auto entries = Entries(out / "x/VOVARU.zip");
  // What the entries declare, as the tool reports it.
  std::uint64_t declared = 0;
  for (const auto& [name, content] : entries) declared += content.size();
  // The line end in front makes sure that the number stands in a line of its own. The expected sum
  // is counted from the entries themselves, so the tool's figure is held against the zip file and
  // not against its own arithmetic.
  EXPECT_NE(made.output.find("\nunpacked " + std::to_string(declared) + "\n"), std::string::npos)
      << made.output;
  for (const auto& name : names) {
    ASSERT_TRUE(entries.contains(name)) << name;
    // An extra entry's content is its own name, so a mix-up between two of the added entries would
    // show.
    EXPECT_EQ(entries.at(name), name);
  }
  // Asked for 3 files, the tool numbers them from 00001 to 00003. The first and last are checked
  // here, and the absence of 00004 below shows that the count is not exceeded.
  for (const char* small : {"VOVARU/data/small/00001.txt", "VOVARU/data/small/00003.txt"}) {
    ASSERT_TRUE(entries.contains(small)) << small;
    EXPECT_EQ(entries.at(small), "s");
  }
  EXPECT_FALSE(entries.contains("VOVARU/data/small/00004.txt"));
  EXPECT_EQ(entries.at("VOVARU/version.txt"), "YUPA 2\r\n");

  // A clash with an entry the package already has is a failed command, exit code 1, while a
  // negative count is misuse, exit code 2. Both rows write to the same folder, so one look after
  // the loop shows that neither left a zip file.
  const struct {
    std::vector<std::string> options;
    int exit_code;
  } refused[] = {
      {{"--extra-entry", "VOVARU/version.txt"}, 1},  // the agent's own name
      {{"--small-files", "-1"}, 2},
  };
  for (const auto& row : refused) {
    std::vector<std::string> command = {"package", "--edition", "YUPA", "--out",
                                        (out / "refused").string()};
    command.insert(command.end(), row.options.begin(), row.options.end());
    EXPECT_EQ(Tool(command).exit_code, row.exit_code) << row.options.front();
  }
  EXPECT_FALSE(std::filesystem::exists(out / "refused/VOVARU.zip"));
}

// With --shared-padding two versions share the padding, spread over its
// files, and differ in the program --program-mib adds and the agent's own
// version files; without it the padding changes with the version too.
TEST_F(FendrelMachine, PackagesOfTwoVersionsShareTheirPaddingWhenTold) {
  StandInMachine machine("package-shared");
  const auto out = machine.folder();
  // Makes one package with 2 MiB of padding over 3 files and a program of 1 MiB. An ASSERT here
  // leaves the lambda alone, so after a failure the test still goes on to the next package.
  const auto make = [&](const std::string& version, const std::string& folder, bool shared) {
    std::vector<std::string> arguments = {"package",
                                          "--edition",
                                          "YUPA",
                                          "--version",
                                          version,
                                          "--padding-mib",
                                          "2",
                                          "--padding-files",
                                          "3",
                                          "--program-mib",
                                          "1",
                                          "--out",
                                          (out / folder).string()};
    if (shared) arguments.push_back("--shared-padding");
    ASSERT_EQ(Tool(arguments).exit_code, 0);
  };
  make("1", "v1", true);
  make("2", "v2", true);
  // Same version as v2, without sharing. The flag is then the one difference between the two, and
  // padding that differs must come from it.
  make("2", "v2-own", false);
  const auto one = Entries(out / "v1/VOVARU.zip");
  const auto two = Entries(out / "v2/VOVARU.zip");
  const auto own = Entries(out / "v2-own/VOVARU.zip");
  std::vector<std::string> differing;
  for (const auto& [name, content] : two) {
    ASSERT_TRUE(one.contains(name)) << name;
    if (one.at(name) != content) differing.push_back(name);
  }
  // The names were collected from a std::map, so they come sorted by byte value, capitals before
  // small letters: "PexoMobile.ini" and "YUPASetup.exe" stand before "bin/" and "version.txt". A
  // name added to this list has to go in at its sorted place.
  EXPECT_EQ(differing, (std::vector<std::string>{
                           "VOVARU/PexoMobile.ini", "VOVARU/WIRASetup.exe", "VOVARU/YUPASetup.exe",
                           "VOVARU/bin/PEXOEngine.exe", "VOVARU/version.txt"}));
  EXPECT_EQ(two.at("VOVARU/bin/PEXOEngine.exe").size(), 1u << 20);
  std::size_t padding = 0;
  for (const char* name : {"VOVARU/data/padding/001.bin", "VOVARU/data/padding/002.bin",
                           "VOVARU/data/padding/003.bin"}) {
    ASSERT_TRUE(two.contains(name)) << name;
    padding += two.at(name).size();
    EXPECT_NE(own.at(name), two.at(name)) << name;
  }
  // 2 MiB is 2097152 bytes, which 3 does not divide, so the files cannot all be of one size. The
  // sum is what has to come out exactly.
  EXPECT_EQ(padding, 2u << 20);
  EXPECT_FALSE(two.contains("VOVARU/data/padding.bin"));
}

// With --windows-programs and --windows-library every program of the package
// is a copy of the one Windows program and every library of the one library;
// every other file is the Linux package's, byte for byte.
TEST_F(FendrelMachine, WindowsPackageCarriesTheWindowsAgent) {
  StandInMachine machine("windows-package");
  const auto out = machine.folder();
  // The length is given because the text holds a NUL: without it the string would end after 3
  // bytes. The 19 are 4 bytes of signature, 14 of text and the literal's closing NUL; the
  // library's 21 are counted the same way. Change a text and its length has to change too.
  const std::string program("MZ\x90\0stand-in agent", 19);
  const std::string library("MZ\x90\0stand-in library", 21);
  WriteText(out / "agent.exe", program);
  WriteText(out / "agent.dll", library);
  WriteText(out / "empty.exe", "");
  const auto package = [&](const std::string& folder, std::optional<std::string> exe,
                           std::optional<std::string> dll) {
    std::vector<std::string> arguments{
        "package", "--edition", "WIRA", "--version", "3", "--out", (out / folder).string()};
    if (exe) arguments.insert(arguments.end(), {"--windows-programs", (out / *exe).string()});
    if (dll) arguments.insert(arguments.end(), {"--windows-library", (out / *dll).string()});
    return Tool(arguments).exit_code;
  };
  ASSERT_EQ(package("linux", std::nullopt, std::nullopt), 0);
  ASSERT_EQ(package("windows", "agent.exe", "agent.dll"), 0);
  // Each row pairs one unusable file with one that would do, so a refusal can be put down to that
  // file: a program that is missing or empty, then a library that is missing or empty. The empty
  // program file serves as the empty library as well.
  const struct {
    const char* exe;
    const char* dll;
  } unusable[] = {{"nowhere.exe", "agent.dll"},
                  {"empty.exe", "agent.dll"},
                  {"agent.exe", "nowhere.dll"},
                  {"agent.exe", "empty.exe"}};
  for (const auto& row : unusable) {
    EXPECT_EQ(package("refused", row.exe, row.dll), 1) << row.exe << " " << row.dll;
  }
  EXPECT_FALSE(std::filesystem::exists(out / "refused/VOVARU.zip"));
  EXPECT_NE(ReadFile(out / "windows/VOVARU.md5"), ReadFile(out / "linux/VOVARU.md5"));

  Unpack(out / "linux/VOVARU.zip", out / "l");
  Unpack(out / "windows/VOVARU.zip", out / "w");
  std::set<std::string> programs, libraries, linux_files, windows_files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out / "l/VOVARU")) {
    if (!entry.is_regular_file()) continue;
    const auto name = std::filesystem::relative(entry.path(), out / "l/VOVARU").generic_string();
    linux_files.insert(name);
    // A program is known by the execute bit that Unpack took over from the zip file, not by its
    // name. That decides below what the Windows package must hold in its place: the given program,
    // else for a .dll the given library, else the same bytes.
    const bool runs = (entry.status().permissions() & std::filesystem::perms::owner_exec) !=
                      std::filesystem::perms::none;
    if (runs) programs.insert(name);
    if (name.ends_with(".dll")) libraries.insert(name);
    const std::string expected = runs                     ? program
                                 : name.ends_with(".dll") ? library
                                                          : ReadFile(entry.path());
    EXPECT_EQ(ReadFile(out / "w/VOVARU" / name), expected) << name;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out / "w/VOVARU")) {
    if (!entry.is_regular_file()) continue;
    windows_files.insert(
        std::filesystem::relative(entry.path(), out / "w/VOVARU").generic_string());
  }
  // The loop over the Linux files finds a file that the Windows package lacks. Comparing the two
  // sets also finds one that it has in excess.
  EXPECT_EQ(windows_files, linux_files);
  EXPECT_EQ(programs,
            (std::set<std::string>{"PEXOWIRACTL.exe", "PEXOScheduler.exe", "PEXOPasswordVault.exe",
                                   "bin/PEXOappr.exe", "PEXOTray.exe", "QELHelpDesk.exe",
                                   "InstWebroot.exe", "PEXOKill.exe", "VC_redist.x86.exe",
                                   "YUPASetup.exe", "WIRASetup.exe", "Uninstall/uninstall.exe"}));
  EXPECT_EQ(libraries, (std::set<std::string>{"PexoShell.dll"}));
}

// The package installed by hand, then each of the agent's programs run once.
TEST_F(FendrelMachine, AgentProgramsActOnTheMachine) {
  StandInMachine machine("agent");
  ASSERT_EQ(
      Tool({"package", "--edition", "YUPA", "--version", "3", "--out", machine.folder().string()})
          .exit_code,
      0);
  // The zip file brings its own VOVARU folder, so unpacking into Program Files (x86) puts the
  // programs where kFolder says they are.
  Unpack(machine.folder() / "VOVARU.zip", machine.Drive("Program Files (x86)"));
  const std::string folder = kFolder;
  const auto program = [&](const std::string& file) { return folder + "\\" + file; };

  EXPECT_EQ(RunCommand({program("PEXOYUPACTL.exe"), "/installservice"}).exit_code, 0);
  EXPECT_EQ(RunCommand({program("bin\\PEXOappr.exe"), "/installservice", "PEXOappr"}).exit_code, 0);
  EXPECT_EQ(RunCommand({program("PEXOScheduler.exe")}).exit_code,
            0);  // runs as the service: no change
  auto services = Services(machine.machine());
  // Installing a service registers it without starting it. Its image path is kept in quotes, as it
  // has spaces in it.
  EXPECT_EQ(services["PEXOYUPACTL"],
            "stopped \"C:\\Program Files (x86)\\VOVARU\\PEXOYUPACTL.exe\"");
  EXPECT_EQ(services["PEXOappr"], "stopped \"C:\\Program Files (x86)\\VOVARU\\bin\\PEXOappr.exe\"");
  // Uses count because indexing the map would itself add the name.
  EXPECT_EQ(services.count("PEXOScheduler"), 0u);

  const std::string legacy_key = "HKLM\\SOFTWARE\\WOW6432Node\\VOVARU";
  // While told to fail, the registration must exit with 1 and leave no REGID. That way the number
  // read further down can come only from the run that succeeded.
  ASSERT_EQ(Tool({"fail", "QELHelpDesk.exe", "on"}).exit_code, 0);
  EXPECT_EQ(RunCommand({program("QELHelpDesk.exe"), "/registeragent"}).exit_code, 1);
  EXPECT_EQ(RegistryText(machine.machine(), legacy_key, "REGID"), std::nullopt);
  ASSERT_EQ(Tool({"fail", "QELHelpDesk.exe", "off"}).exit_code, 0);
  EXPECT_EQ(RunCommand({program("QELHelpDesk.exe"), "/registeragent"}).exit_code, 0);
  // A missing value becomes "0", which fails the comparison below instead of making stoull throw
  // on an empty text.
  const auto regid = RegistryText(machine.machine(), legacy_key, "REGID").value_or("0");
  EXPECT_GT(std::stoull(regid), 0u);

  EXPECT_EQ(RunCommand({"regsvr32.exe", "/s", program("PexoShell.dll")}).exit_code, 0);
  EXPECT_EQ(RegistryText(machine.machine(), "HKLM\\SOFTWARE\\StandIn\\RegisteredDlls",
                         program("PexoShell.dll")),
            "registered");
  EXPECT_EQ(RunCommand({"regsvr32.exe", "/s", program("Missing.dll")}).exit_code, 3);
  EXPECT_EQ(RunCommand({program("InstWebroot.exe"), "AGENTSETUP"}).exit_code, 0);
  EXPECT_EQ(
      RunCommand({program("VC_redist.x86.exe"), "/install", "/quiet", "/norestart"}).exit_code, 0);

  // Uninstall data that names no folder below a drive's root removes nothing.
  EXPECT_EQ(RunCommand({program("Uninstall\\uninstall.exe"), "/u:uninstall.xml", "/S"}).exit_code,
            1);
  EXPECT_TRUE(std::filesystem::exists(machine.Drive("Program Files (x86)/VOVARU")));
  // The uninstaller removes what lies in the folder its data names, and only that.
  ASSERT_EQ(Tool({"reg", "set", "--32", "HKLM\\SOFTWARE\\VOVARU", "type", "YUPA"}).exit_code, 0);
  // A service that is not part of the agent, with its image outside the agent's folder, so that
  // the uninstaller has something to leave alone.
  ASSERT_EQ(
      Tool({"svc", "add", "Talvora", "--image", "C:\\Talvora\\agent.exe", "--state", "running"})
          .exit_code,
      0);
  const auto uninstalled = RunCommand(
      {program("Uninstall\\uninstall.exe"), "/u:" + program("Uninstall\\uninstall.xml"), "/S"});
  EXPECT_EQ(uninstalled.exit_code, 0);
  EXPECT_EQ(uninstalled.output, "Brevik agent removed from C:\\Program Files (x86)\\VOVARU\n");
  EXPECT_FALSE(std::filesystem::exists(machine.Drive("Program Files (x86)/VOVARU")));
  // PEXOYUPACTL and PEXOappr were installed above and Talvora was added just before the
  // uninstaller ran; one service is expected to remain.
  EXPECT_EQ(Services(machine.machine()).size(), 1u);
  EXPECT_EQ(Tool({"reg", "get", "--32", "HKLM\\SOFTWARE\\VOVARU"}).exit_code, 1);

  // The log writes an argument in quotes when it has spaces, and then the whole of it, the /u:
  // switch included. The uninstaller's line is searched without a line end because Line takes the
  // last one off.
  const std::string calls = Line(Tool({"calls"}));
  EXPECT_NE(
      calls.find(
          "\"C:\\Program Files (x86)\\VOVARU\\bin\\PEXOappr.exe\" /installservice PEXOappr\n"),
      std::string::npos)
      << calls;
  EXPECT_NE(calls.find("regsvr32.exe /s \"C:\\Program Files (x86)\\VOVARU\\PexoShell.dll\"\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\"C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.exe\" "
                       "\"/u:C:\\Program Files (x86)\\VOVARU\\Uninstall\\uninstall.xml\" /S"),
            std::string::npos)
      << calls;
}

TEST_F(FendrelMachine, FullInstallerInstallsTheAgent) {
  StandInMachine machine("setup");
  ASSERT_EQ(
      Tool({"package", "--edition", "WIRA", "--version", "4", "--out", machine.folder().string()})
          .exit_code,
      0);
  Unpack(machine.folder() / "VOVARU.zip", machine.folder());
  const auto installed = RunCommand({(machine.folder() / "VOVARU/WIRASetup.exe").string(), "/S"});
  EXPECT_EQ(installed.exit_code, 0) << installed.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(
      machine.Drive("Program Files (x86)/VOVARU/PEXOWIRACTL.exe")));
  EXPECT_NE(ReadFile(machine.Drive("Program Files (x86)/VOVARU/version.txt")).find("WIRA 4"),
            std::string::npos);
  const std::string key = "HKLM\\SOFTWARE\\WOW6432Node\\VOVARU";
  EXPECT_EQ(RegistryText(machine.machine(), key, "InstallationPath"), std::string(kFolder) + "\\");
  EXPECT_EQ(RegistryText(machine.machine(), key, "type"), "WIRA");
  EXPECT_TRUE(RegistryText(machine.machine(), key, "REGID").has_value());
  auto services = Services(machine.machine());
  // The full installer also starts the services, where /installservice alone leaves them stopped.
  // A service that was not installed reads as an empty string and fails here, with its name in the
  // message.
  for (const char* name : {"PEXOWIRACTL", "PEXOScheduler", "PEXOPasswordVault", "PEXOappr"}) {
    EXPECT_TRUE(services[name].starts_with("running ")) << name << ": " << services[name];
  }
}

// A real process named like a program of the agent (a copy of sleep); with
// `child`, it has a child of its own whose pid lands there.
pid_t StartNamed(const std::filesystem::path& folder, const std::string& name,
                 pid_t* child = nullptr) {
  const auto file = folder / name;
  std::filesystem::copy_file("/bin/sleep", file);
  // The pid of the grandchild is known to the process that forks it, not to the test, so it is
  // sent back through this pipe.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (child != nullptr) {
      // The grandchild runs under the name "sleep", which does not match the name to be killed. It
      // can therefore go only as part of the process tree.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(fds[1], &grandchild, sizeof grandchild);
    }
    ::close(fds[1]);
    ::execl(file.c_str(), file.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (child != nullptr) {
    EXPECT_EQ(::read(fds[0], child, sizeof *child), static_cast<ssize_t>(sizeof *child));
  }
  ::close(fds[0]);
  // fork returns before the child has turned into the named program, and a kill by name would miss
  // it until then. Polls up to 1000 times with 2 ms between, so some 2 seconds or more; if the
  // name does not appear, the pid is returned all the same and the caller's checks have to show
  // it.
  for (int i = 0; i < 1000; ++i) {
    auto processes = platform::ListProcesses();
    if (processes &&
        std::ranges::any_of(*processes, [&](const auto& p) { return p.executable == name; }))
      break;
    ::usleep(2000);
  }
  return pid;
}

bool Ended(pid_t pid) {
  // Waits until the process has ended, and takes its exit status, so it works once for each direct
  // child of the test. A process that was not killed sleeps out its 60 seconds, exits normally and
  // gives false.
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(FendrelMachine, TaskKillAndPexoKillEndHostProcesses) {
  StandInMachine machine("kill");
  // The test's pid in the names keeps them apart from other processes on this host, which taskkill
  // by name would otherwise end too.
  const std::string suffix = std::to_string(::getpid());
  pid_t child = 0;
  const pid_t scheduler = StartNamed(machine.folder(), "PEXOSched" + suffix + ".exe", &child);
  const pid_t bystander = StartNamed(machine.folder(), "Bystander" + suffix + ".exe");
  // The name is given in another case than the file's, so the match has to ignore case.
  const auto killed = RunCommand({"taskkill", "/im", "pexosched" + suffix + ".EXE", "/T", "/F"});
  EXPECT_EQ(killed.exit_code, 0) << killed.output;
  EXPECT_TRUE(Ended(scheduler));
  // The child (re-parented once its parent died) went with it: /T.
  bool child_gone = false;
  // The child is not the test's own, so waitpid cannot be used on it. A missing stat file means it
  // is gone. A line such as "4242 (sleep) Z 1" means that it is dead and its new parent has not
  // yet collected it, which counts as gone too.
  for (int i = 0; i < 1000 && !child_gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    child_gone = !stat || fields.find(") Z") != std::string::npos;
    if (!child_gone) ::usleep(2000);
  }
  EXPECT_TRUE(child_gone);
  // Ended has already collected the first process, so nothing of that name is left and taskkill
  // answers 128 for "not found".
  EXPECT_EQ(RunCommand({"taskkill", "/im", "pexosched" + suffix + ".exe", "/T", "/F"}).exit_code,
            128);
  EXPECT_EQ(::kill(bystander, 0), 0);  // still there

  ASSERT_EQ(Tool({"package", "--edition", "YUPA", "--out", machine.folder().string()}).exit_code,
            0);
  Unpack(machine.folder() / "VOVARU.zip", machine.Drive("Program Files (x86)"));
  const pid_t vault = StartNamed(machine.folder(), "PEXOVault" + suffix + ".exe");
  // PEXOKill is given no names and picks the processes itself: the vault process must be among
  // them, the bystander not.
  EXPECT_EQ(RunCommand({std::string(kFolder) + "\\PEXOKill.exe"}).exit_code, 0);
  EXPECT_TRUE(Ended(vault));
  EXPECT_EQ(::kill(bystander, 0), 0);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  EXPECT_NE(Line(Tool({"calls"})).find("taskkill /im pexosched" + suffix + ".EXE /T /F"),
            std::string::npos);
}

TEST_F(FendrelMachine, PowerShellTransferFetchesToTheWindowsPath) {
  StandInMachine machine("powershell");
  httplib::Server server;
  // Set by the test and read by the server's thread, hence atomic.
  std::atomic<bool> stopping{false};
  server.Get("/pkg/VOVARU.zip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("zip bytes", "application/zip");
  });
  // A few bytes of the package, then nothing until the server stops.
  server.Get("/stalls/VOVARU.zip", [&](const httplib::Request&, httplib::Response& response) {
    // The response promises 1000 bytes. The first call, at offset 0, sends 3; the next one holds
    // the connection open without sending until the test ends, and then gives up on the response.
    response.set_content_provider(1000, "application/zip",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("zip", 3);
                                    while (!stopping)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                    return false;
                                  });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // Has to come before the thread starts: an ASSERT that returned while the thread was still to be
  // joined would end the whole test program. The checks after it are EXPECTs for that reason.
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // stop() only works once the server runs.
  while (!server.is_running()) std::this_thread::yield();
  std::filesystem::create_directories(machine.Drive("Talvora/legacysetup"));
  // The destination says TALVORA where the folder made above is Talvora, so the path has to be
  // found regardless of case. Options are put straight after the closing quote and must begin with
  // a space.
  const auto transfer = [&](const std::string& path, const std::string& options = "") {
    return RunCommand(
        {"powershell", "-nologo", "-noprofile",
         fmt::format("Start-BitsTransfer -Source \"http://127.0.0.1:{}{}\" -Destination "
                     "\"C:\\TALVORA\\legacysetup\\VOVARU.zip\"{}",
                     port, path, options)});
  };
  EXPECT_EQ(transfer("/pkg/VOVARU.zip").exit_code, 0);
  EXPECT_EQ(ReadFile(machine.Drive("Talvora/legacysetup/VOVARU.zip")), "zip bytes");
  // Without this, the file of the first transfer would still be there and the check after the
  // failed one could not tell.
  std::filesystem::remove(machine.Drive("Talvora/legacysetup/VOVARU.zip"));
  EXPECT_EQ(transfer("/pkg/missing.zip").exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(machine.Drive("Talvora/legacysetup/VOVARU.zip")));
  EXPECT_EQ(RunCommand({"powershell", "-nologo", "-noprofile", "Get-Process"}).exit_code, 1);
  // Told BITS's no-progress limit, a transfer that stalls ends (without it,
  // this one would wait as long as the server); as with BITS, nothing of it
  // is at the destination, and the folder holds nothing else either.
  EXPECT_EQ(transfer("/stalls/VOVARU.zip", " -RetryTimeout 1").exit_code, 1);
  EXPECT_TRUE(std::filesystem::is_empty(machine.Drive("Talvora/legacysetup")));
  EXPECT_EQ(transfer("/pkg/VOVARU.zip", " -retrytimeout 300").exit_code, 0);
  EXPECT_EQ(ReadFile(machine.Drive("Talvora/legacysetup/VOVARU.zip")), "zip bytes");
  // Must come before stop and join: the stalled response loops until this is set, and the server's
  // thread would not finish while it does.
  stopping = true;
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace fendrel::test
