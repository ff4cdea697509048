// The proxy of the current user's Internet settings, through WinHTTP:
// automatic detection and configuration scripts first, then the fixed proxy
// with its bypass list.

#include "platform/internet_settings.hpp"
#include "platform/system_proxy.hpp"
#include "platform/win_text.hpp"

// Needs windows.h first.
#include <winhttp.h>

namespace fendrel::platform {
namespace {

// Frees what WinHTTP hands out.
class GlobalText {
 public:
  explicit GlobalText(LPWSTR text = nullptr) : text_(text) {}
  ~GlobalText() {
    if (text_ != nullptr) GlobalFree(text_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  std::string str() const { return text_ == nullptr ? std::string() : win::Narrow(text_); }
  bool empty() const { return text_ == nullptr || *text_ == L'\0'; }

 private:
  LPWSTR text_;
};

// The first proxy of a WinHTTP list ("host:port; host2:port"), as a URL.
std::optional<std::string> FirstProxy(const std::string& list) {
  const auto start = list.find_first_not_of("; \t");
  if (start == std::string::npos) return std::nullopt;
  const auto end = list.find_first_of("; \t", start);
  std::string proxy = list.substr(start, end == std::string::npos ? end : end - start);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// What a configuration script or automatic detection says, when it says anything.
std::optional<std::optional<std::string>> AutomaticProxy(const std::wstring& url, bool detect,
                                                         const std::wstring& script) {
  HINTERNET session = WinHttpOpen(L"platform-fendrel-plugin", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const BOOL found = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
  WinHttpCloseHandle(session);
  if (!found) return std::nullopt;
  GlobalText proxy(info.lpszProxy);
  GlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) {
    return std::optional<std::string>();
  }
  return FirstProxy(proxy.str());
}

}  // namespace

Result<std::optional<std::string>> SystemProxyForURL(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    // No settings for this user: a direct connection.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return Fail(win::LastError());
  }
  GlobalText script(config.lpszAutoConfigUrl);
  GlobalText proxy(config.lpszProxy);
  GlobalText bypass(config.lpszProxyBypass);
  if (config.fAutoDetect || !script.empty()) {
    if (auto automatic = AutomaticProxy(win::Widen(url), config.fAutoDetect != FALSE,
                                        win::Widen(script.str()))) {
      return *automatic;
    }
  }
  if (proxy.empty()) return std::optional<std::string>();
  return SelectProxy(InternetSettings{true, proxy.str(), bypass.str()}, url);
}

}  // namespace fendrel::platform
