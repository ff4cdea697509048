/*
 * Builds an agent package: a zip of generated scripts, settings and uninstall data under VOVARU/,
 * with its MD5 written to two files beside it. AgentFiles makes the list of files in memory, with
 * backslash paths and Unix modes; WritePackage swaps in Windows content where given, appends
 * padding and extra entries, and turns the list into zip entries. Times, padding and entry order
 * are all fixed by the inputs, so equal inputs list equal entries. WriteAgentFile puts a single
 * listed file on disk instead. Failures come back as Result errors naming the step that failed.
 */
#include "agent_package.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/winpath/winpath.hpp"
#include "platform/crypto/digest.hpp"

namespace fendrel::machine_tool {
namespace {

// Every entry carries this time (2025-12-09 12:00:00 in the zip's own date
// form, which has no time zone), so a package's bytes (and MD5) depend only on
// its edition and version.
constexpr zip_uint16_t kEntryDosTime = 12 << 11;
// Years since 1980 sit from bit 9, the month from bit 5 and the day in the low bits: 45 << 9 | 12
// << 5 | 9 is 0x5B89.
constexpr zip_uint16_t kEntryDosDate = ((2025 - 1980) << 9) | (12 << 5) | 9;

// The doubled braces are fmt's escape, so the script holds
// ${FENDREL_MACHINE_TOOL:-fendrel-machine} and the variable can name another tool at run time. The
// role, the script's own path and its arguments are passed on to that tool.
std::string ProgramScript(const std::string& name, const std::string& role) {
  return fmt::format(
      "#!/bin/sh\n"
      "# Stand-in for {} of the Brevik legacy agent: fendrel-machine does its work\n"
      "# on the stand-in machine.\n"
      "\"${{FENDREL_MACHINE_TOOL:-fendrel-machine}}\" agent {} \"$0\" \"$@\"\n",
      name, role);
}

// The %(ComputerName)s text reaches the file unchanged, since fmt replaces only braces.
std::string MobileIni(const std::string& edition, int version) {
  return fmt::format(
      "; Brevik agent settings (package version {})\r\n"
      "[MACHINE_INFO]\r\n"
      "AgentType={}\r\n"
      "RegisterID=\r\n"
      "DCRegId=\r\n"
      "ComputerName=STANDIN-PC\r\n"
      "MachineName=%(ComputerName)s\r\n"
      "\r\n"
      "; where the agent reports\r\n"
      "[SERVER]\r\n"
      "Address=dc.brevik.invalid\r\n"
      "Port=443\r\n",
      version, edition);
}

// Lists the files it is handed, so the caller must have gathered them first; the uninstaller's own
// three files go in a section of their own.
std::string UninstallXml(const std::string& folder, const std::vector<AgentFile>& files) {
  const std::string uninstall = folder + "\\Uninstall";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- Setup Factory 7.0 uninstall data -->\r\n"
      "<SUF70UninstallData>\r\n";
  xml += fmt::format("\t<DataFilePath>{}\\uninstall.dat</DataFilePath>\r\n", uninstall);
  xml += fmt::format("\t<EXELocation>{}\\uninstall.exe</EXELocation>\r\n", uninstall);
  xml +=
      "\t<AppShortcutFolderPath>C:\\ProgramData\\Microsoft\\Windows\\Start "
      "Menu\\Programs\\Brevik</AppShortcutFolderPath>\r\n"
      "\t<UninstallReverseOrder>1</UninstallReverseOrder>\r\n"
      "\t<UninstallFiles>\r\n";
  for (const auto& file : files) {
    // Already covered by the support files section below; without this they would be listed twice.
    if (file.path.starts_with("Uninstall\\")) continue;
    xml += fmt::format(
        "\t\t<File>\r\n"
        "\t\t\t<Filename>{}\\{}</Filename>\r\n"
        "\t\t\t<DecrementUsageCount>0</DecrementUsageCount>\r\n"
        "\t\t\t<UnregisterCOM>{}</UnregisterCOM>\r\n"
        "\t\t\t<UnregisterFont>0</UnregisterFont>\r\n"
        "\t\t\t<FontDesc></FontDesc>\r\n"
        "\t\t\t<BackupFile></BackupFile>\r\n"
        "\t\t</File>\r\n",
        folder, file.path, file.path.ends_with(".dll") ? 1 : 0);
  }
  xml += "\t</UninstallFiles>\r\n\t<UninstallSupportFiles>\r\n";
  for (const char* support : {"uninstall.exe", "uninstall.dat", "uninstall.xml"}) {
    xml += fmt::format("\t\t<Filename>{}\\{}</Filename>\r\n", uninstall, support);
  }
  xml += "\t</UninstallSupportFiles>\r\n\t<SessionVars>\r\n";
  const std::string drive = winpath::VolumeName(folder);
  const std::pair<std::string, std::string> vars[] = {
      {"%ProductName%", "Brevik Agent"}, {"%UninstallPath%", uninstall}, {"%VOVARUPath%", folder},
      {"%SourceDrive%", drive},          {"%AppDrive%", drive},          {"%SystemDrive%", "C:"},
  };
  for (const auto& [name, value] : vars) {
    xml += fmt::format(
        "\t\t<Var>\r\n\t\t\t<Name>{}</Name>\r\n\t\t\t<Value>{}</Value>\r\n\t\t</Var>\r\n", name,
        value);
  }
  xml += "\t</SessionVars>\r\n</SUF70UninstallData>\r\n";
  return xml;
}

Result<std::string> Md5Hex(const std::string& bytes) {
  auto digest = crypto::Digest::Start(crypto::DigestKind::kMD5);
  if (!digest) return Fail(digest.error());
  if (auto updated = digest->Update(bytes); !updated) return Fail(updated.error());
  return digest->FinishHex();
}

Result<> WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // One check covers opening, writing and flushing, because a stream that failed to open stays
  // failed through the later calls.
  if (!out.flush()) return Fail(MakeError("write {}", path.string()));
  return {};
}

// The text comes from the archive's own error state, so this must run before the archive is
// discarded.
Error ZipError(zip_t* archive, std::string_view what) {
  return MakeError("{}: {}", what, zip_strerror(archive));
}

// Adds a folder or file entry with its Unix mode and the fixed time.
Result<> SetEntryAttributes(zip_t* archive, zip_int64_t index, unsigned mode) {
  // The Unix mode, file type included, belongs in the upper 16 bits of the external attributes:
  // S_IFREG | 0644 is 0x81A4 and is stored as 0x81A40000.
  if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(mode) << 16) != 0 ||
      zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kEntryDosTime, kEntryDosDate,
                           0) != 0) {
    return Fail(ZipError(archive, "set zip entry attributes"));
  }
  return {};
}

// Bytes no compressor shrinks, the same for the same size and version.
std::string Padding(int mib, int version) {
  std::string bytes(static_cast<std::size_t>(mib) << 20, '\0');
  // The shifts below would turn a zero state into zeros for ever. The upper half of this constant
  // is neither all zeros nor all ones, so no int version, negative ones included, can cancel it.
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(version);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// data\padding.bin, or the same bytes spread over data\padding\NNN.bin.
void AddPadding(std::vector<AgentFile>& files, const PackageExtras& extras, int version) {
  if (extras.padding_mib <= 0) return;
  // Shared padding uses seed 0 whatever the version, so packages of different versions carry
  // identical padding.
  std::string bytes = Padding(extras.padding_mib, extras.shared_padding ? 0 : version);
  if (extras.padding_files <= 1) {
    files.push_back({"data\\padding.bin", std::move(bytes), 0644});
    return;
  }
  const std::size_t count = static_cast<std::size_t>(extras.padding_files);
  const std::size_t each = bytes.size() / count;
  for (std::size_t i = 0; i < count; ++i) {
    // The last file takes what the division left over: 1 MiB in 3 files gives 349525, 349525 and
    // 349526 bytes.
    const std::size_t length = i + 1 == count ? bytes.size() - each * i : each;
    files.push_back(
        {fmt::format("data\\padding\\{:03}.bin", i + 1), bytes.substr(each * i, length), 0644});
  }
}

// Listed paths use backslashes as on Windows, while zip entry names need forward slashes.
std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

std::string SetupSettingsTemplate(const std::string& edition) {
  return fmt::format(
      "[MACHINE_INFO]\r\n"
      "AgentType    = {}\r\n"
      "RegisterID   = \r\n"
      "DCRegId      = \r\n"
      "ComputerName = STANDIN-PC\r\n"
      "MachineName  = %(ComputerName)s\r\n",
      edition);
}

// The mode is set last, after the content is written, so a read-only mode cannot get in the way of
// writing the file.
Result<> WriteAgentFile(const std::filesystem::path& path, const AgentFile& file) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return Fail(MakeError("create {}: {}", path.parent_path().string(), error.message()));
  if (auto written = WriteFile(path, file.content); !written) return written;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(file.mode), error);
  if (error) return Fail(MakeError("set the mode of {}: {}", path.string(), error.message()));
  return {};
}

bool IsEdition(const std::string& edition) {
  return edition == "YUPA" || edition == "WIRA";
}

// Paths are relative to the agent's folder; the folder argument only goes into the uninstall data.
// The edition is not checked here: anything but WIRA gets the YUPA controller. The execute bits
// matter beyond the mode itself, as WritePackage picks the programs by them.
std::vector<AgentFile> AgentFiles(const std::string& edition, int version,
                                  const std::string& folder) {
  const bool server = edition == "WIRA";
  const std::string controller = server ? "PEXOWIRACTL.exe" : "PEXOYUPACTL.exe";
  std::vector<AgentFile> files = {
      {"PexoMobile.ini", MobileIni(edition, version), 0644},
      {"version.txt", fmt::format("{} {}\r\n", edition, version), 0644},
      {controller, ProgramScript(controller, "service"), 0755},
      {"PEXOScheduler.exe", ProgramScript("PEXOScheduler.exe", "service"), 0755},
      {"PEXOPasswordVault.exe", ProgramScript("PEXOPasswordVault.exe", "service"), 0755},
      {"bin\\PEXOappr.exe", ProgramScript("PEXOappr.exe", "service"), 0755},
      {"PEXOTray.exe", ProgramScript("PEXOTray.exe", "program"), 0755},
      {"QELHelpDesk.exe", ProgramScript("QELHelpDesk.exe", "helpdesk"), 0755},
      {"InstWebroot.exe", ProgramScript("InstWebroot.exe", "webroot"), 0755},
      {"PEXOKill.exe", ProgramScript("PEXOKill.exe", "kill"), 0755},
      {"VC_redist.x86.exe", ProgramScript("VC_redist.x86.exe", "redist"), 0755},
      {"PexoShell.dll", "MZ stand-in library of the Brevik agent\n", 0644},
      {"YUPASetup.exe", ProgramScript("YUPASetup.exe", fmt::format("setup:YUPA:{}", version)),
       0755},
      {"WIRASetup.exe", ProgramScript("WIRASetup.exe", fmt::format("setup:WIRA:{}", version)),
       0755},
  };
  if (server)
    files.push_back({"Configuration\\DeviceList.ini", "[STANDIN-PC]\r\nRegID=\r\n", 0644});
  files.push_back({"Uninstall\\uninstall.exe", ProgramScript("uninstall.exe", "uninstall"), 0755});
  files.push_back({"Uninstall\\uninstall.dat", "SUF70 uninstall data\n", 0644});
  // Must come after the agent's other files, as the uninstall data names only what is in the list
  // by now. Padding and other extras that WritePackage adds later are therefore not in it.
  files.push_back({"Uninstall\\uninstall.xml", UninstallXml(folder, files), 0644});
  return files;
}

// The zip reaches the disk only at zip_close, so an error before that writes no archive. The
// digests are written after it, and a late failure can leave the zip without them.
Result<PackageFiles> WritePackage(const std::string& edition, int version,
                                  const std::filesystem::path& out_folder,
                                  const PackageExtras& extras, const WindowsAgent& windows) {
  if (!IsEdition(edition)) return Fail(MakeError("unknown edition \"{}\": YUPA or WIRA", edition));
  std::error_code error;
  std::filesystem::create_directories(out_folder, error);
  if (error) return Fail(MakeError("create {}: {}", out_folder.string(), error.message()));
  PackageFiles package{out_folder / "VOVARU.zip", out_folder / "VOVARU.zip.MD5",
                       out_folder / "VOVARU.md5", "", 0};
  auto files = AgentFiles(edition, version, "C:\\Program Files (x86)\\VOVARU");
  // The programs are the entries that run, the libraries those named .dll;
  // the rest, the uninstall data included, stays as the Linux package has it.
  for (auto& file : files) {
    // Runs before the extras are added: bin\PEXOEngine.exe also has execute bits, and its padding
    // would otherwise be replaced by the program.
    if (windows.program && (file.mode & 0111) != 0) file.content = *windows.program;
    if (windows.library && file.path.ends_with(".dll")) file.content = *windows.library;
  }
  AddPadding(files, extras, version);
  if (extras.program_mib > 0) {
    // Seeded apart from the padding, so that no version's program is another's padding.
    files.push_back(
        {"bin\\PEXOEngine.exe", Padding(extras.program_mib, 0x5EED0000 + version), 0755});
  }
  for (int i = 1; i <= extras.small_files; ++i) {
    files.push_back({fmt::format("data\\small\\{:05}.txt", i), "s", 0644});
  }
  if (windows.read_only_file) files.push_back({"Help\\readme.txt", "Brevik agent help\r\n", 0444});

  int code = 0;
  // With no archive to hold the error, the reason for a failure comes back in the code.
  zip_t* archive = zip_open(package.zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr)
    return Fail(MakeError("create {}: zip error {}", package.zip.string(), code));
  // Discards the archive on every early return below.
  std::unique_ptr<zip_t, decltype(&zip_discard)> open(archive, zip_discard);
  std::vector<std::string> folders = {"VOVARU/"};
  for (const auto& file : files) {
    const auto slash = file.path.rfind('\\');
    if (slash == std::string::npos) continue;
    // Only a file's direct folder gets an entry, in order of first use: data\small\00001.txt adds
    // VOVARU/data/small/ but not VOVARU/data/.
    const std::string folder = "VOVARU/" + Slashed(file.path.substr(0, slash)) + "/";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    const zip_int64_t index = zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return Fail(ZipError(archive, "add " + folder));
    if (auto set = SetEntryAttributes(archive, index, S_IFDIR | 0755); !set)
      return Fail(set.error());
  }
  for (const auto& file : files) {
    // The last argument 0 means libzip neither copies nor frees the buffer. It reads the content
    // at zip_close, so the list must not change or go away before then.
    zip_source_t* source = zip_source_buffer(archive, file.content.data(), file.content.size(), 0);
    if (source == nullptr) return Fail(ZipError(archive, "buffer " + file.path));
    const std::string name = "VOVARU/" + Slashed(file.path);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      zip_source_free(source);
      return Fail(ZipError(archive, "add " + name));
    }
    if (auto set = SetEntryAttributes(archive, index, S_IFREG | file.mode); !set) {
      return Fail(set.error());
    }
    package.unpacked_bytes += file.content.size();
  }
  // These names go in exactly as given, without the VOVARU/ prefix or slash conversion, and each
  // entry's content is its own name. A name already in the archive makes the add fail.
  for (const auto& name : extras.entries) {
    zip_source_t* source = zip_source_buffer(archive, name.data(), name.size(), 0);
    if (source == nullptr) return Fail(ZipError(archive, "buffer " + name));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return Fail(ZipError(archive, "add " + name));
    }
    if (auto set = SetEntryAttributes(archive, index, S_IFREG | 0644); !set) {
      return Fail(set.error());
    }
    package.unpacked_bytes += name.size();
  }
  // A successful close frees the archive, so the guard has to let go of it afterwards or it would
  // be freed twice. A failed close leaves it allocated, and the guard still discards it.
  if (zip_close(archive) != 0) return Fail(ZipError(archive, "write " + package.zip.string()));
  (void)open.release();

  // Hashes the finished file as it lies on disk, read whole into memory, since libzip produces the
  // bytes only while closing.
  std::ifstream in(package.zip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto md5 = Md5Hex(bytes);
  if (!md5) return Fail(md5.error());
  package.md5 = *md5;
  // Both files hold the bare hex digest with no line end.
  if (auto written = WriteFile(package.digest, package.md5); !written) return Fail(written.error());
  if (auto written = WriteFile(package.published, package.md5); !written)
    return Fail(written.error());
  return package;
}

}  // namespace fendrel::machine_tool
