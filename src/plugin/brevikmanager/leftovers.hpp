#pragma once

// What plug-ins killed while writing leave behind: the temporaries beside the
// files they write (platform::CreateTemporaryBeside), which no write of a later
// request would ever reuse or remove.

#include <string>

#include "plugin/model/plugin_config.hpp"

namespace fendrel::brevikmanager {

// Removes the temporaries of plug-ins no longer running beside every file the
// plug-in writes: the status file at `statusPath`, the plug-in's own folder
// Talvora\plugin\fendrel (the move-site file, the kept and checked packages),
// the set-up folders (their settings files and packages), the legacy folder's
// parent (the settings set aside, the update's journal), and the legacy folder
// and its backup (settings, device list, uninstall data). A running plug-in's
// temporaries are kept, whatever it is doing; nothing found is no failure.
void RemoveDeadTemporaries(const model::PluginConfig& config, const std::string& statusPath);

}  // namespace fendrel::brevikmanager
