#pragma once

// The package kept after an install, for the next update to build on: one
// file in the plug-in's own folder (plugin\fendrel of the Talvora folder),
// VOVARU.zip.kept, and beside it the MD5 it was verified with,
// VOVARU.zip.kept.md5. Each is replaced whole (a temporary file renamed over
// it), the record only after the file, and a file is taken as the kept
// package only when its bytes still have the recorded MD5.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

struct KeptPackage {
  std::string path;  // Windows path text of the file
  std::string md5;   // lower-case hexadecimal
};

// The plug-in's own folder, where the package is kept.
Result<std::string> KeptPackageFolder();

// Keeps a copy of the verified package `source` whose MD5 is `md5` (blanks
// and letter case forgiven), in place of the one kept before. The copy's
// bytes are checked against `md5` as they are written: a copy that differs
// is not kept. Until it is renamed in place the old record is gone, so a
// process killed half way leaves no kept package, never a wrong one.
Result<> KeepPackage(const std::string& source, std::string_view md5);
Result<> KeepPackage(const std::string& source, std::string_view md5, const std::string& folder);

// The kept package, or none: nothing kept, or a file and record that do not
// agree (a missing half, a record that is no MD5, bytes that are not what it
// says), which are then removed and the reason logged. An error only when
// the folder or the file cannot be read.
Result<std::optional<KeptPackage>> LoadKeptPackage(logger::Log& log, std::string_view txn);
Result<std::optional<KeptPackage>> LoadKeptPackage(logger::Log& log, std::string_view txn,
                                                   const std::string& folder);

// The MD5 of the file at `path` (host path text), in lower-case hexadecimal.
Result<std::string> FileMD5(const std::string& path);

// The MD5 text in the form the record keeps (trimmed, lower case), or an
// error when it is not 32 hexadecimal digits.
Result<std::string> NormalMD5(std::string_view md5);

}  // namespace fendrel::brevikmanager
