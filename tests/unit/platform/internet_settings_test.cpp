#include "platform/internet_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using fendrel::platform::InternetSettings;
using fendrel::platform::SelectProxy;

struct Row {
  InternetSettings settings;
  std::string url;
  std::optional<std::string> want;  // nullopt: direct
};

InternetSettings Enabled(std::string server, std::string bypass = "") {
  return {
      .proxy_enable = true, .proxy_server = std::move(server), .proxy_override = std::move(bypass)};
}

void ExpectRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(SelectProxy(row.settings, row.url), row.want)
        << "enable=" << row.settings.proxy_enable << " server=\"" << row.settings.proxy_server
        << "\" override=\"" << row.settings.proxy_override << "\" url=" << row.url;
  }
}

const std::optional<std::string> kDirect;

TEST(SelectProxy, ProxyServerForms) {
  ExpectRows({
      {{false, "proxy:8080", ""}, "http://a.com/", kDirect},
      {Enabled(""), "http://a.com/", kDirect},
      {Enabled(" \t "), "http://a.com/", kDirect},
      // One proxy serves both schemes.
      {Enabled("proxy:8080"), "http://a.com/", "http://proxy:8080"},
      {Enabled("proxy:8080"), "https://a.com/", "http://proxy:8080"},
      {Enabled("  proxy:8080 ; "), "https://a.com/", "http://proxy:8080"},
      {Enabled("proxy"), "http://a.com/", "http://proxy:80"},
      {Enabled("HTTP://proxy:3128/"), "http://a.com/", "http://proxy:3128"},
      {Enabled("[fd00::1]:8080"), "http://a.com/", "http://[fd00::1]:8080"},
      // Per-scheme list: only the URL's own scheme counts, with no fallback to another entry.
      {Enabled("http=hp:81;https=sp:444"), "http://a.com/", "http://hp:81"},
      {Enabled("http=hp:81;https=sp:444"), "https://a.com/", "http://sp:444"},
      {Enabled(" ; HTTPS = http://sp ;ftp=fp:21"), "https://a.com/", "http://sp:80"},
      {Enabled("http=hp:81;ftp=fp:21"), "https://a.com/", kDirect},
      {Enabled("socks=sk:1080"), "http://a.com/", kDirect},
      // A proxy that cannot be read is not guessed at.
      {Enabled("https://proxy:443"), "http://a.com/", kDirect},
      {Enabled("proxy:99999"), "http://a.com/", kDirect},
      {Enabled("proxy:80x"), "http://a.com/", kDirect},
      {Enabled("http=:8080"), "http://a.com/", kDirect},
  });
}

TEST(SelectProxy, OverrideList) {
  const std::string kProxy = "http://p:1";
  ExpectRows({
      {Enabled("p:1", "*.corp.local"), "http://www.corp.local/x", kDirect},
      {Enabled("p:1", "*.corp.local"), "http://corp.local/", kProxy},
      {Enabled("p:1", "*.corp.local"), "http://evilcorp.local/", kProxy},
      {Enabled("p:1", "10.*"), "http://10.1.2.3/", kDirect},
      {Enabled("p:1", "10.*"), "http://110.1.2.3/", kProxy},
      {Enabled("p:1", "a*b*c"), "http://axbxbyc/", kDirect},
      {Enabled("p:1", "a*b*c"), "http://axbxbyd/", kProxy},
      {Enabled("p:1", "*"), "https://anything.at.all/", kDirect},
      // Whole-host match, in any case.
      {Enabled("p:1", "intranet"), "http://INTRANET/", kDirect},
      {Enabled("p:1", "*.Corp.LOCAL"), "https://Www.CORP.local/", kDirect},
      {Enabled("p:1", "intranet"), "http://intranet.corp/", kProxy},
      {Enabled("p:1", "intranet"), "http://my-intranet/", kProxy},
      // Blanks around entries and empty entries are ignored.
      {Enabled("p:1", " ; ;  intranet ;"), "http://intranet/", kDirect},
      {Enabled("p:1", ";;"), "http://intranet/", kProxy},
      // <local>: dotless names only.
      {Enabled("p:1", "<local>"), "http://printer/", kDirect},
      {Enabled("p:1", "<LOCAL>"), "http://printer:631/", kDirect},
      {Enabled("p:1", "<local>"), "http://printer.lan/", kProxy},
      {Enabled("p:1", "<local>"), "http://[::1]/", kProxy},
      // A scheme prefix limits the entry to that scheme.
      {Enabled("p:1", "https://*.x.com"), "https://a.x.com/", kDirect},
      {Enabled("p:1", "HTTPS://*.x.com"), "http://a.x.com/", kProxy},
      // A port limits the entry to that port, the scheme's default one included.
      {Enabled("p:1", "*.x.com:8443"), "https://a.x.com:8443/", kDirect},
      {Enabled("p:1", "*.x.com:8443"), "https://a.x.com/", kProxy},
      {Enabled("p:1", "*.x.com:443"), "https://a.x.com/", kDirect},
      {Enabled("p:1", "http://*.x.com:80"), "http://a.x.com/", kDirect},
      {Enabled("p:1", "http://*.x.com:80"), "http://a.x.com:8080/", kProxy},
      {Enabled("p:1", "*.x.com:bad"), "https://a.x.com/", kProxy},
      // IPv6 hosts, bracketed or bare.
      {Enabled("p:1", "[::1]"), "http://[::1]:8080/", kDirect},
      {Enabled("p:1", "fe80::*"), "http://[FE80::2]/", kDirect},
      {Enabled("p:1", "[::1]:8080"), "http://[::1]/", kProxy},
      // A bypassed host with no proxy for its scheme is direct either way.
      {Enabled("http=hp:81", "*.x.com"), "https://a.x.com/", kDirect},
  });
}

TEST(SelectProxy, ReadsTheUrl) {
  const std::string kProxy = "http://p:1";
  ExpectRows({
      {Enabled("p:1", "host"), "HTTP://host/", kDirect},
      {Enabled("p:1", "host"), "hTtPs://user:pa@ss@host:8443/path?q=a@b#frag", kDirect},
      {Enabled("p:1", "host"), "http://host?q", kDirect},
      {Enabled("p:1", "host"), "http://host#f", kDirect},
      {Enabled("p:1", "host"), "http://host", kDirect},
      // The user part never counts as the host.
      {Enabled("p:1", "host"), "http://host@other/", kProxy},
      // '\' ends the host the way '/' does.
      {Enabled("p:1", "good"), "http://evil\\@good/", kProxy},
      {Enabled("http=hp:81", ""), "HTTP://a.com/", "http://hp:81"},
      // Unreadable URLs go direct.
      {Enabled("p:1"), "", kDirect},
      {Enabled("p:1"), "a.com", kDirect},
      {Enabled("p:1"), "//a.com/", kDirect},
      {Enabled("p:1"), "ftp://a.com/", kDirect},
      {Enabled("p:1"), "http:/a.com/", kDirect},
      {Enabled("p:1"), "http:///path", kDirect},
      {Enabled("p:1"), "http://user@/", kDirect},
      {Enabled("p:1"), "http://a.com:0/", kDirect},
      {Enabled("p:1"), "http://a.com:65536/", kDirect},
      {Enabled("p:1"), "http://a.com:-1/", kDirect},
      {Enabled("p:1"), "http://a.com:8o/", kDirect},
      {Enabled("p:1"), "http://::1/", kDirect},
      {Enabled("p:1"), "http://[::1/", kDirect},
      {Enabled("p:1"), "http://[::1]x/", kDirect},
      // ...while a readable one on the same settings does not.
      {Enabled("p:1"), "http://a.com:65535/", kProxy},
      {Enabled("p:1"), "http://[::1]/", kProxy},
      {Enabled("p:1"), "http://a.com:/", kProxy},
  });
}

}  // namespace
