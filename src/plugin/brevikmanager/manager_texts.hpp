#pragma once

// The texts of the legacy-agent manager's errors. The routes put them in the
// host's notifications ("Failed to install Brevik with err: " and one of
// these), and the host and fleet tooling match them: keep each byte as it is,
// double spaces and trailing spaces included. The tests hold them literally.

namespace fendrel::brevikmanager::texts {

inline constexpr char kNoTalvora[] = "No Talvora installation detected. Error: {}";
inline constexpr char kNoTalvoraExiting[] = "No Talvora installation detected, exiting";
inline constexpr char kNoEdition[] = "Failed to detect Server/Desktop. Error: {}";

// Fetching and checking the package.
inline constexpr char kPublishedMD5Failed[] = "GetZIPMD5. zipMD5: {} Error: {:+}";
inline constexpr char kOldPackageNotDeleted[] =
    "Failed to Delete existing legacy zip file before downloading new zip, err: {}";
inline constexpr char kPowerShellFailed[] =
    "Powershell failed to download file {} with {} retries, {} ";
inline constexpr char kStatusNotUpdated[] = "Error in updating config file {}";
inline constexpr char kPackageUnreadable[] = "the checked package cannot be read: {}";
inline constexpr char kUnzipFailed[] = "Failed to unzip  {} file :{} ";
inline constexpr char kTooManyEntries[] =
    "The package cannot be installed: it holds {} entries, more than MaxPackageEntries ({})";
inline constexpr char kMoreEntriesThanCap[] =
    "The package cannot be installed: it holds more entries than MaxPackageEntries ({})";
inline constexpr char kUnpacksTooLarge[] =
    "The package cannot be installed: it unpacks to {} MiB, more than MaxUnpackedSizeMiB ({} "
    "MiB)";
inline constexpr char kCannotBeInstalled[] = "The package cannot be installed: {}";
inline constexpr char kNoRoom[] =
    "The package cannot be installed: it unpacks to {} MiB and {} keeps {} MiB free, of which "
    "UnpackSpaceMarginMiB ({} MiB) must stay free";

// The steps of an update after the stop: what a failure of each returns, and
// what is logged before the folders are reverted.
inline constexpr char kRenameFailed[] = "Failed to rename VOVARU {}";
inline constexpr char kRenameUndoLog[] = "Unable to rename the VOVARU folder, the error is , {} ";
inline constexpr char kUnpackStepFailed[] = "Failed to unzip VOVARU/copy ini file {}";
inline constexpr char kUnpackUndoLog[] = "Unable to unzip the VOVARU zip file, the error is , {} ";
inline constexpr char kUninstallDataFailed[] = "Failed to update uninstall xml {}";
inline constexpr char kCarryOverFailed[] = "Failed to move files {}";
inline constexpr char kCarryOverUndoLog[] = "Unable to move files, the error is , {} ";
inline constexpr char kFinishFailed[] = "Failed to finish the update {}";
inline constexpr char kFinishUndoLog[] = "Unable to finish the update, the error is , {} ";
inline constexpr char kRegisterFailed[] = "Failed to Register Services/Invoke Exe {}";
// The log event of every revert.
inline constexpr char kReverting[] = "Reverting legacy agent to old version";

}  // namespace fendrel::brevikmanager::texts
