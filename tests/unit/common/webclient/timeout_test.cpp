// The overall limits the configuration's TimeoutMillisecond and TimeoutMinute
// give: a client's, an in-memory fetch's (never none), and the package
// download's, which they leave alone.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "common/webclient/client.hpp"
#include "common/webclient/client_config.hpp"

namespace fendrel::webclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(OverallTimeout, TheEarlierConfiguredLimitWinsAndAFetchInMemoryAlwaysHasOne) {
  struct Row {
    const char* name;
    std::optional<ClientConfig> config;
    milliseconds client;    // a client built from the settings; zero: none
    milliseconds inMemory;  // the published MD5, a digest file, a signature
  };
  const Row rows[] = {
      {"no WebClientConfig", std::nullopt, milliseconds(0), seconds(120)},
      {"neither", ClientConfig{}, milliseconds(0), seconds(120)},
      {"neither positive", ClientConfig{.TimeoutMinute = -1, .TimeoutMillisecond = -5},
       milliseconds(0), seconds(120)},
      {"milliseconds only", ClientConfig{.TimeoutMillisecond = 5000}, seconds(5), seconds(5)},
      // A configured limit longer than the default is the one that holds.
      {"minutes only", ClientConfig{.TimeoutMinute = 3}, minutes(3), minutes(3)},
      {"both, milliseconds earlier", ClientConfig{.TimeoutMinute = 1, .TimeoutMillisecond = 5000},
       seconds(5), seconds(5)},
      {"both, minutes earlier", ClientConfig{.TimeoutMinute = 1, .TimeoutMillisecond = 600'000},
       minutes(1), minutes(1)},
      // Past what a 32-bit libcurl option or the clock's deadline holds.
      {"minutes beyond 24 days",
       ClientConfig{.TimeoutMinute = std::numeric_limits<std::int32_t>::max()},
       milliseconds(std::numeric_limits<std::int32_t>::max()),
       milliseconds(std::numeric_limits<std::int32_t>::max())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ClientConfig settings = row.config.value_or(ClientConfig{});
    EXPECT_EQ(OverallTimeout(settings.TimeoutMillisecond, settings.TimeoutMinute), row.client);
    EXPECT_EQ(InMemoryFetchTimeout(row.config), row.inMemory);

    client::Config built;
    built.TimeoutMinute = settings.TimeoutMinute;
    built.TimeoutMillisecond = settings.TimeoutMillisecond;
    EXPECT_EQ(client::TLS(built, true)->Timeout, row.client);

    // The download keeps its hour whatever limit its digest fetch gets.
    client::Config download;
    download.TimeoutMinute = 60;
    download.InMemoryTimeoutMillisecond = static_cast<std::int32_t>(row.inMemory.count());
    EXPECT_EQ(client::TLS(download, true)->Timeout, minutes(60));
  }
}

}  // namespace
}  // namespace fendrel::webclient
