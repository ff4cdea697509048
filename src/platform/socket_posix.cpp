/*
 * Asks the system for the peer's address; the call fails while the socket is unconnected.
 */
#include <sys/socket.h>

#include "platform/socket.hpp"

namespace fendrel::platform {

bool SocketHasPeer(std::intptr_t socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace fendrel::platform
