#pragma once

// Writes the one HTTP/1.1 response of the plug-in: status line, "Connection:
// close", the header fields sorted by name, an empty line and the body. The
// body's length is not announced; the host reads to the end of the output.

#include <ostream>
#include <string_view>

#include "base/error/error.hpp"
#include "common/protocol/message.hpp"

namespace fendrel::protocol {

Result<> WriteResponse(const Response& response, std::ostream& out);

}  // namespace fendrel::protocol
