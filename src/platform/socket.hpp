#pragma once

// Questions about a socket another library opened (libcurl hands its sockets to
// a callback as the system's handle).

#include <cstdint>

namespace fendrel::platform {

// Whether the stream socket `socket` (the system's handle, widened) is connected
// to its peer: its dial is over.
bool SocketHasPeer(std::intptr_t socket);

}  // namespace fendrel::platform
