#pragma once

// The names and texts of the notifications the plug-in answers the host with.
// The host and fleet tooling match them as they stand (the actions' odd case,
// the double spaces): keep each byte. The tests hold them literally.

namespace fendrel::handler {

// The notification's action, and its status.
inline constexpr char kActionInstall[] = "install";
inline constexpr char kActionReinstall[] = "reinstall";
inline constexpr char kActionUninstall[] = "uninstall";
inline constexpr char kActionMoveAgent[] = "moveAgent";
inline constexpr char kActionReGenerateRegID[] = "reGenerateRegID";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailure[] = "failure";

namespace texts {

// Each route's failure, around its cause.
inline constexpr char kInstallFailed[] = "Failed to install Brevik with err: {}";
inline constexpr char kUninstallFailed[] = "Failed to uninstall Brevik with error : {}";
inline constexpr char kRegenerateFailed[] = "Failed to generate new regid for clone machine: {}";
inline constexpr char kForceRegenerateFailed[] =
    "Failed to generate force new RegID for machine: {}";
inline constexpr char kMoveFailed[] = "Failed to move agent with err: {}";

// The install route.
inline constexpr char kInstalled[] = "Brevik installed successfully";
inline constexpr char kReinstalled[] = "Brevik reinstalled successfully";
inline constexpr char kNoTalvora[] = "No Talvora installation detected, exiting with err: {}";
inline constexpr char kNoLegacyConfig[] =
    "Failed to decrypt registration Token with err: {} and failed to assert legacy config file: "
    "{}";

// The uninstall route.
inline constexpr char kUninstalled[] = "Brevik Uninstalled successfully";

// The regeneration routes.
inline constexpr char kRegenerated[] = "New RegID Generated Successfully for clone machine";
inline constexpr char kRegistryMissing[] = "VOVARU Registry Not Found...1.0 is not installed";
inline constexpr char kRegIDEmpty[] = "Regid is empty...no need to regenerate Regid";
inline constexpr char kRegIDNotFound[] =
    "Regid not found...no need to regenerate Regid for clone machine";

// The move route (and the install route's pending move).
inline constexpr char kMoved[] = "Successfully moved agent to site {}";
inline constexpr char kSiteIDTooLong[] =
    "Failed to move agent with err: the site id is longer than {} bytes";

}  // namespace texts
}  // namespace fendrel::handler
