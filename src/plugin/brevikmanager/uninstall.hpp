#pragma once

// Removing the legacy agent with its own uninstaller.

#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

// Runs the legacy uninstaller (BrevikUninstallWindows in the legacy folder)
// silently with its data file (BrevikUninstallWindowsXML) and waits for it. No
// legacy installation, or no uninstaller in it, is success: there is nothing
// to remove. The proxy is passed through; the uninstall makes no request.
Result<> UninstallBrevik(const model::PluginConfig& config, logger::Log& log, std::string_view txn,
                         const model::ProxySetting* proxy);

// Asks nothing of anybody and succeeds: the legacy registration stays on the
// platform's side.
Result<> DeleteRegIDWithWebPost(std::string_view txn, const model::ProxySetting* proxy);

}  // namespace fendrel::brevikmanager
