#pragma once

// Content type detection by the MIME Sniffing standard's rules, from at most the
// first 512 bytes of a body.

#include <string>
#include <string_view>

namespace fendrel::protocol {

// "text/html; charset=utf-8", "text/plain; charset=utf-8", "application/pdf",
// ..., "application/octet-stream" when nothing more specific fits.
std::string DetectContentType(std::string_view data);

}  // namespace fendrel::protocol
