#pragma once

// The named points of the changes that stop the legacy agent. The journal
// records the last one a change reached, and the stand-in machine's fault
// switch (kill-at) stops the plug-in at one; the tests walk them. The names
// are what journals already on disk and the fault switch's users hold: keep
// them as they are.

#include <array>
#include <string_view>

namespace fendrel::model::step {

// An update, in the order it passes them.
inline constexpr char kDownloaded[] = "downloaded";  // the package fetched and checked
inline constexpr char kStopping[] = "stopping";      // the first service stopped
inline constexpr char kStopped[] = "stopped";        // the agent stopped
// Recorded only, no fault point: the old folder's identity is on record and
// the rename to the backup is about to happen.
inline constexpr char kRenaming[] = "renaming";
inline constexpr char kRenamed[] = "renamed";      // the old folder is the backup
inline constexpr char kUnpacking[] = "unpacking";  // half the package on the disk
// Recorded only: the unpacked folder is about to take the old one's place.
inline constexpr char kPuttingInPlace[] = "putting-in-place";
inline constexpr char kUnpacked[] = "unpacked";             // the new folder in place
inline constexpr char kUninstallData[] = "uninstall-data";  // its uninstall entry written
inline constexpr char kCarriedOver[] = "carried-over";  // the named state copied from the backup
// The change complete (or undone), its journal about to go: a journal that
// comes back after a power cut then undoes nothing. An update passes it once
// its new folder is complete.
inline constexpr char kFinished[] = "finished";
inline constexpr char kRegistered[] = "registered";  // its components registered and started
// Recorded only, when a step failed: the change is being undone.
inline constexpr char kReverting[] = "reverting";

inline constexpr std::array<std::string_view, 10> kUpdate = {
    kDownloaded, kStopping,      kStopped,     kRenamed,  kUnpacking,
    kUnpacked,   kUninstallData, kCarriedOver, kFinished, kRegistered};

// An update built from the kept package (DeltaDownloads), before it reaches
// downloaded: half of the new package written beside its target.
inline constexpr char kAssembling[] = "assembling";

// An uninstall, once the uninstaller runs.
inline constexpr char kUninstalling[] = "uninstalling";
// A regeneration passes stopping and stopped as an update does, then this one
// before its services are registered again.
inline constexpr char kRegistering[] = "registering";

}  // namespace fendrel::model::step
