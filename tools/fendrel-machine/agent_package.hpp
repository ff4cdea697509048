#pragma once

// The stand-in legacy agent: the files of its VOVARU folder for an edition
// and a version, and the zip package with its digest files. Its programs are
// small scripts that hand over to `fendrel-machine agent ROLE`, which does on
// the stand-in machine what the real program does on Windows; in a package for
// Windows they are copies of the Windows stand-in agent
// (tests/windows/standin_agent.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::machine_tool {

struct AgentFile {
  std::string path;  // relative to the VOVARU folder, with '\'
  std::string content;
  unsigned mode;  // Unix permission bits
};

// "YUPA" (desktop) or "WIRA" (server).
bool IsEdition(const std::string& edition);

// The folder's files. `folder` is the Windows folder the uninstall data file
// records (as the real installer writes it).
std::vector<AgentFile> AgentFiles(const std::string& edition, int version,
                                  const std::string& folder);

// The legacy set-up folder's PexoMobile.ini that the host agent provides, its
// "=" lined up.
std::string SetupSettingsTemplate(const std::string& edition);

// Writes one file of the agent with its permission bits, making its folder.
Result<> WriteAgentFile(const std::filesystem::path& path, const AgentFile& file);

struct PackageFiles {
  std::filesystem::path zip;        // VOVARU.zip, entries under VOVARU/
  std::filesystem::path digest;     // VOVARU.zip.MD5, the zip's MD5 in hex
  std::filesystem::path published;  // VOVARU.md5, the published MD5 text
  std::string md5;
  // What its entries declare they unpack to, in bytes.
  std::uint64_t unpacked_bytes = 0;
};

// The Windows stand-in agent's files that stand in a package for the Linux
// ones: one program that acts by the name it runs as, and one library.
struct WindowsAgent {
  std::optional<std::string> program;  // the bytes of every program (mode 0755)
  std::optional<std::string> library;  // the bytes of every library (.dll)
  // Adds Help\readme.txt marked read-only (mode 0444), as a package made on
  // Windows can carry: unpacked there, the file keeps its read-only attribute.
  bool read_only_file = false;
};

// What a package holds beyond the agent's files, for the checks a package
// goes through before the agent is stopped.
struct PackageExtras {
  // MiB of incompressible bytes in data\padding.bin, for packages of a
  // realistic size.
  int padding_mib = 0;
  // The padding spread over this many files, data\padding\NNN.bin, instead
  // of one (0 or 1: data\padding.bin).
  int padding_files = 0;
  // The padding's bytes the same in every version, so that two versions
  // share them (by default they differ with the version).
  bool shared_padding = false;
  // MiB of incompressible bytes in the program bin\PEXOEngine.exe, which
  // differ with the version: what an update changes.
  int program_mib = 0;
  // Files of one byte each, data\small\NNNNN.txt: they declare next to
  // nothing, yet each takes a block of a file system that gives every file
  // blocks of its own (a tmpfs, say).
  int small_files = 0;
  // Entries added under exactly these archive names (UTF-8, '/' between
  // folders), each holding its own name: names a package may not hold.
  std::vector<std::string> entries;
};

// Writes the three files into `out_folder`. The zip's bytes depend only on the
// edition, the version, the extras and the Windows files (`windows`: the
// files that replace the Linux scripts and the text library for a package that
// runs on Windows).
Result<PackageFiles> WritePackage(const std::string& edition, int version,
                                  const std::filesystem::path& out_folder,
                                  const PackageExtras& extras = {},
                                  const WindowsAgent& windows = {});

}  // namespace fendrel::machine_tool
