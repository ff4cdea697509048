#include "plugin/brevikmanager/manager.hpp"

#include "plugin/brevikmanager/uninstall.hpp"
#include "plugin/config/config.hpp"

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
