// Moving the machine to another site: for the legacy agent a removal and a
// fresh installation, with the destination recorded in the move-site file
// from before the removal until after the installation, so that a move cut
// short is resumed by the next install request.

#include "platform/paths.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/config/config.hpp"
#include "plugin/model/state.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

// The host path text of a Windows path, for the state-file functions.
std::string HostText(const std::string& path) {
  auto host = platform::HostPath(path);
  return host ? platform::PathText(*host) : path;
}

}  // namespace

std::string MoveSiteFilePath(std::string_view talvoraDir) {
  return fmt::format("{}\\plugin\\fendrel\\{}", talvoraDir, model::kMoveSiteFileName);
}

Result<> brevikManager::UpdateSiteID(std::string_view txn, std::string_view privateEndpoint,
                                     std::string_view siteID, const model::ProxySetting* proxy) {
  std::string fault;
  try {
    return MoveToSite(txn, privateEndpoint, siteID, proxy);
  } catch (const std::exception& thrown) {
    fault = thrown.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // Whatever broke, the record must not keep every later request moving.
  if (auto talvora = utils::TalvoraInstallationDir()) {
    if (!moveSiteConfig->has_value()) moveSiteConfig->emplace();
    (void)config::UpdateMoveSiteToConfig(&**moveSiteConfig, HostText(MoveSiteFilePath(*talvora)),
                                         "", false);
  }
  const Error trace = MakeException("Move-Fault", Error(fault + kCatchSiteNote));
  log->Error(txn, "moveAgent", "crashed fendrel plugin with error: {} and trace is : {:+}", fault,
             trace);
  return Fail(MakeError("crashed fendrel plugin with error: {}", fault));
}

Result<> brevikManager::MoveToSite(std::string_view txn, std::string_view privateEndpoint,
                                   std::string_view siteID, const model::ProxySetting* proxy) {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(
        WrapError(talvora.error(), "No Talvora installation detected. Error: {}", talvora.error()));
  }
  if (siteID.empty()) {
    log->Error(txn, "moveAgent", "failed as SiteID was blank");
    return Fail(MakeError("SiteID is blank"));
  }
  const std::string path = HostText(MoveSiteFilePath(*talvora));
  if (!moveSiteConfig->has_value()) (void)config::ReadMoveSiteInto(*moveSiteConfig, path);
  // A file that holds no record reads as a machine that is not moving.
  if (!moveSiteConfig->has_value()) moveSiteConfig->emplace();
  model::MoveSiteConfig& record = **moveSiteConfig;
  (void)config::UpdateMoveSiteToConfig(&record, path, std::string(siteID), true);
  log->Info(txn, "Move site config IsMoveSiteInitiated: {} and MoveToSite: {}",
            record.IsMoveSiteInitiated, record.MoveToSite);

  // The agent goes only once its replacement is in hand: a package that
  // cannot be fetched or fails its checks leaves it installed, and the move
  // recorded for the next install request.
  auto edition = getSetupType(txn);
  auto fetched =
      edition
          ? FetchPackage(txn, *edition, proxy)
          : Result<>(Fail(WrapError(edition.error(), "Failed to detect Server/Desktop. Error: {}",
                                    edition.error())));
  if (!fetched) {
    log->Error(txn, "moveAgent", "Failed to fetch the package before the uninstall: {}",
               fetched.error());
    return fetched;
  }
  if (auto removed = UninstallBrevik(txn, proxy); !removed) {
    log->Error(txn, "moveAgent", "Failed to uninstall 1.0 error: {}", removed.error());
    return removed;
  }
  auto installed = InstallBrevik(txn, "", privateEndpoint, proxy);
  (void)config::UpdateMoveSiteToConfig(&record, path, "", false);
  log->Info(txn, "Move site config IsMoveSiteInitiated: {} and MoveToSite: {}",
            record.IsMoveSiteInitiated, record.MoveToSite);
  // The machine is left without an agent: that is no successful move.
  if (!installed) return installed;
  return {};
}

}  // namespace fendrel::brevikmanager
