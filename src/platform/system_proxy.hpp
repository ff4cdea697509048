#pragma once

// The proxy that the current user's Internet settings select for a URL.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

// "http://host:port", or nullopt for a direct connection.
Result<std::optional<std::string>> SystemProxyForURL(std::string_view url);

}  // namespace fendrel::platform
