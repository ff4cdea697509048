#pragma once

// Where the Talvora host agent and the legacy agent live. Every call reads the
// registry anew, so a value written in between counts at the next call. The
// legacy key SOFTWARE\VOVARU is always read in the 32-bit view.

#include <string>

#include "base/error/error.hpp"

namespace fendrel::utils {

inline constexpr char kTalvoraServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Talvora";
inline constexpr char kVOVARUKey[] = "SOFTWARE\\VOVARU";

// The Talvora folder, from the ImagePath of its service: the program's path up
// to and including the word "Talvora" ("C:\Program Files (x86)\Talvora").
Result<std::string> TalvoraInstallationDir();
// The plug-in's own folder, plugin\fendrel of the Talvora folder.
Result<std::string> PluginFolder();
// InstallationPath without its trailing backslashes.
Result<std::string> GetVOVARUInstallDir();
// InstallationPath as stored; empty on any failure.
std::string GetVOVARUInstallationPath();
// The folder holding the legacy folder (or else the Talvora folder), up to
// and including its last separator.
Result<std::string> LegacyParentDir();
// LegacyParentDir, or "C:\Program Files (x86)" when it cannot be found: the
// folder an update unpacks into and keeps its journal in.
std::string LegacyParentFolder();
// The legacy folder VOVARU and its backup VOVARUBKP; never fail, falling back
// to C:\Program Files (x86).
std::string VOVARUDirLocation();
std::string VOVARUBackupDirLocation();

}  // namespace fendrel::utils
