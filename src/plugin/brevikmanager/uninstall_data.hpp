#pragma once

// The legacy uninstaller's data file, Uninstall\uninstall.xml, rewritten after
// a new legacy folder was unpacked, so that the paths it records point at the
// folder where the agent now lives.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// Reads FOLDER\Uninstall\uninstall.xml, points the uninstaller, its data file,
// the path and drive variables and the support files at `folder`, and writes
// it back whole and atomically: only the record's own elements, indented by
// one space a level, no declaration. A file that cannot be read or is not XML
// fails and stays as it was.
Result<> updateUninstallXML(logger::Log& log, std::string_view txn, const std::string& folder);

}  // namespace fendrel::brevikmanager
