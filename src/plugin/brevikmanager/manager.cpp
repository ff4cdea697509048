#include "plugin/brevikmanager/manager.hpp"

#include "plugin/brevikmanager/package_check.hpp"
#include "plugin/brevikmanager/uninstall.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"

namespace fendrel::brevikmanager {

brevikManager::brevikManager(std::shared_ptr<logger::Log> processLog,
                             model::PluginConfig* pluginConfig,
                             std::optional<model::MoveSiteConfig>* moveSite,
                             model::StatusConfig* status,
                             std::unique_ptr<communication::Communication> outbound,
                             std::string statusFile)
    : log(std::move(processLog)),
      config(pluginConfig),
      moveSiteConfig(moveSite),
      statusConfig(status),
      communication(std::move(outbound)),
      statusPath(std::move(statusFile)) {}

Result<> brevikManager::UninstallBrevik(std::string_view txn, const model::ProxySetting* proxy) {
  return brevikmanager::UninstallBrevik(*config, *log, txn, proxy);
}

Result<> brevikManager::BeginRequest(std::string_view txn) {
  auto lease = RequestLease::Take(txn);
  if (!lease) return Fail(lease.error());
  lease_ = std::move(*lease);
  // Copies of packages that requests before this one checked have served.
  RemoveOtherCheckedCopies();
  // Read at start-up, perhaps before the mutex wait ran out: what an earlier
  // request wrote since is the state this one starts from.
  if (auto reread = config::ReloadStatus(*statusConfig, statusPath); !reread) {
    log->Error(txn, "FailedToReadStatus", "The status file {} is kept as it was read at start: {}",
               statusPath, reread.error());
  }
  return {};
}

void brevikManager::EndRequest() {
  // The package this request checked (a refused one, or one whose install
  // never came) is of no use to the next.
  inHand_.reset();
  if (auto copy = CheckedPackagePath()) (void)utils::removeFile(*copy);
  lease_.Release();
}

std::shared_ptr<model::BrevikManager> GetManager() {
  auto& records = config::Records();
  auto log = logger::Get();
  // The records live as long as the process: shared without being owned.
  std::shared_ptr<const model::PluginConfig> sharedConfig(std::shared_ptr<void>(), &records.config);
  auto outbound = std::make_unique<communication::communication>(
      sharedConfig, std::make_shared<webclient::ClientFactoryImpl>(), log);
  return std::make_shared<brevikManager>(log, &records.config, &records.moveSite, &records.status,
                                         std::move(outbound), records.statusPath);
}

}  // namespace fendrel::brevikmanager
