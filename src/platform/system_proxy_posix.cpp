// The stand-in machine keeps the user's Internet settings where Windows does,
// in HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
// Automatic configuration scripts are not run here.

#include "platform/system_proxy.hpp"

#include "platform/internet_settings.hpp"
#include "platform/registry.hpp"
#include "platform/system_error.hpp"

namespace fendrel::platform {

Result<std::optional<std::string>> SystemProxyForURL(std::string_view url) {
  auto key = RegistryKey::Open(RegistryRoot::kCurrentUser,
                               "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                               RegistryAccess::kQuery, RegistryView::k64);
  if (!key) {
    // No settings at all: the user connects directly.
    if (IsSystemError(key.error(), kErrorFileNotFound)) return std::optional<std::string>();
    return Fail(key.error());
  }
  InternetSettings settings;
  settings.proxy_enable = key->GetDword("ProxyEnable").value_or(0) != 0;
  settings.proxy_server = key->GetString("ProxyServer").value_or("");
  settings.proxy_override = key->GetString("ProxyOverride").value_or("");
  return SelectProxy(settings, url);
}

}  // namespace fendrel::platform
