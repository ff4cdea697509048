/*
 * Winsock's getpeername gives the answer: it returns 0 only for a connected socket.
 */
#include <winsock2.h>

#include "platform/socket.hpp"

namespace fendrel::platform {

bool SocketHasPeer(std::intptr_t socket) {
  sockaddr_storage peer{};
  int size = sizeof peer;
  return getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace fendrel::platform
