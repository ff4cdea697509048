#pragma once

// The transport of every client of the plug-in, on libcurl: connection pool,
// time limits, TLS, keep-alive and the proxy chosen per request.
//
// Failures read the way callers classify them: the operation and the URL,
// then what went wrong with the address concerned, e.g.
//   Get "http://127.0.0.1:9/x": dial tcp 127.0.0.1:9: connect: connection refused
// A failed name lookup ends in ": no such host", a reset connection in
// ": connection was forcibly closed", an aborted one in ": connection was
// aborted", a time-out says "timeout", and anything that went wrong on the way
// to or through a proxy starts with "proxyconnect".

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/webclient/http.hpp"
#include "common/webclient/proxy.hpp"

namespace fendrel::http {

// Zero values leave libcurl's defaults.
struct TransportSettings {
  std::chrono::seconds DialTimeout{0};
  std::chrono::seconds KeepAlive{0};  // TCP keep-alive period; keep-alive is always on
  int MaxIdleConns = 0;
  // Carried for the configuration's sake: libcurl's connection cache has one
  // size for all hosts, which MaxIdleConns sets.
  int MaxIdleConnsPerHost = 0;
  std::chrono::seconds IdleConnTimeout{0};
  // libcurl limits the whole connection set-up as one: with a dial limit, an
  // https connection gets the dial and handshake limits together. The
  // handshake is also limited on its own, dial limit or not.
  std::chrono::seconds TLSHandshakeTimeout{0};
  std::chrono::seconds ExpectContinueTimeout{0};  // zero: the body is sent at once
  // An exchange during which no byte moves either way for this long ends with
  // an error, whatever its overall limit.
  std::chrono::seconds StallTimeout{0};
  std::optional<bool> VerifyCertificate;  // nullopt: verify, libcurl's default
  bool SessionCache = true;               // resume TLS sessions with a server
  ProxyFunc Proxy;                        // null: always direct
  std::size_t BufferSize = 0;             // receive buffer in bytes
};

// One connection cache per transport; concurrent exchanges take turns.
std::shared_ptr<Transport> NewCurlTransport(TransportSettings settings);

}  // namespace fendrel::http
