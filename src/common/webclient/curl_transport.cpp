/*
 * Performs HTTP exchanges with libcurl behind the Transport interface. RoundTrip checks the
 * request, picks the proxy, sets the options on one long-lived handle and runs it; meanwhile
 * OnHeader and OnBody fill a Call with the head and pass the body to the sink or keep it in
 * memory. After a failure Classify collects the facts from the handle, and Describe words them and
 * tells proxy failures from the rest. A mutex lets one exchange run at a time, since they share
 * the handle and its connections.
 */
#include "common/webclient/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/text/ascii.hpp"
#include "base/text/http_grammar.hpp"
#include "platform/socket.hpp"

namespace fendrel::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// libcurl's global setup has to come before the first handle, and the static makes it run once
// even if transports are built on several threads.
void InitialiseOnce() {
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& name, const std::string& value) {
  // "Name;" is how libcurl is told to send a header with an empty value.
  const std::string line = value.empty() ? name + ";" : name + ": " + value;
  // curl_slist_append returns the head of the list, which is the old head unless the list was
  // empty. Ownership is given up first, because reset would otherwise free the very list it is
  // given.
  list.reset(curl_slist_append(list.release(), line.c_str()));
}

// What the callbacks of one exchange build up.
struct Call {
  // Null means the body is collected in head.Body.
  BodySink* sink = nullptr;
  Response head;
  // Set at the empty line after a final status; header lines that come later are trailers.
  bool head_done = false;
  // Why the sink refused. RoundTrip prefers it to libcurl's code, which only says that a callback
  // stopped the transfer.
  std::optional<Error> sink_error;
  // The TLS handshake limit of its own, from the moment the socket is
  // connected until the request can go out. libcurl reports the connection
  // only once TLS is up, so the socket itself is asked.
  CURL* handle = nullptr;
  std::chrono::milliseconds handshake_limit{0};
  // Stays bad when a pooled connection is used, for then no socket is opened.
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  bool handshake_timed_out = false;
};

// libcurl calls this for a new socket before connecting it. If several addresses are tried, the
// latest socket replaces the one before.
int OnSocket(void* user, curl_socket_t socket, curlsocktype) {
  static_cast<Call*>(user)->socket = socket;
  return CURL_SOCKOPT_OK;
}

bool IsConnected(curl_socket_t socket) {
  return socket != CURL_SOCKET_BAD && platform::SocketHasPeer(static_cast<std::intptr_t>(socket));
}

// libcurl calls this repeatedly during the exchange, and a non-zero result aborts it with
// CURLE_ABORTED_BY_CALLBACK. With a limit of 10 s and a peer first seen at 2 s, a call at 12 s
// still passes; the next one ends the exchange unless the request is ready to go out by then.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& call = *static_cast<Call*>(user);
  curl_off_t ready = 0;
  curl_easy_getinfo(call.handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready != 0) return 0;  // secured, or a connection already in use
  const auto now = std::chrono::steady_clock::now();
  if (!call.connected_at) {
    if (!IsConnected(call.socket)) return 0;  // still dialling: the dial limit's part
    call.connected_at = now;
  }
  if (now - *call.connected_at <= call.handshake_limit) return 0;
  call.handshake_timed_out = true;
  return 1;  // ends the exchange
}

// The first form gives the code 404 and the Status "404 Not Found"; the second has no reason, so
// StatusText supplies one. A line without a number after the first blank gives false and leaves
// the head as it was.
bool ParseStatusLine(std::string_view line, Response& head) {
  // "HTTP/1.1 404 Not Found", "HTTP/2 200"
  const auto space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos) return false;
  std::string_view rest = line.substr(space + 1);
  int code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc{}) return false;
  std::string_view reason = text::Trim(rest.substr(static_cast<std::size_t>(end - rest.data())));
  // A new status line starts a new head, so the fields of an interim answer are dropped. The URL
  // was set before the exchange and has to survive.
  URL url = std::move(head.URL);
  head = Response{};
  head.URL = std::move(url);
  head.StatusCode = code;
  head.Status =
      std::to_string(code) + " " + std::string(reason.empty() ? text::StatusText(code) : reason);
  return true;
}

// libcurl hands over one complete header line per call, line end included. A result other than the
// length given makes it stop the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  if (call.head_done) return length;  // trailers
  const std::string_view line = text::Trim(std::string_view(data, length), "\r\n");
  if (line.starts_with("HTTP/")) {
    ParseStatusLine(line, call.head);
  } else if (line.empty()) {
    // An interim answer does not end the head: head_done stays false and the next status line
    // starts over.
    if (call.head.StatusCode >= 100 && call.head.StatusCode < 200) return length;  // 100 Continue
    // Set before Begin, so that a head the sink refuses still goes back to the caller along with
    // the error.
    call.head_done = true;
    if (call.sink != nullptr) {
      if (auto begun = call.sink->Begin(call.head); !begun) {
        call.sink_error = begun.error();
        return 0;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon, so colons in the value stay. A line without a colon is skipped.
    call.head.Header.Add(std::string(line.substr(0, colon)),
                         std::string(text::Trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& call = *static_cast<Call*>(user);
  const std::size_t length = size * count;
  if (call.sink == nullptr) {
    // Past the cap the body is read to its end (the connection stays usable)
    // but not kept.
    const std::size_t room = kMaxBodyInMemory - call.head.Body.size();
    // The kept body never grows past the cap, so the subtraction above cannot wrap. With 10 bytes
    // of room and a block of 16, ten are kept and the body is marked as truncated; the full 16 are
    // still reported, or libcurl would see a failure.
    call.head.Body.append(data, std::min(length, room));
    if (length > room) call.head.BodyTruncated = true;
    return length;
  }
  if (auto written = call.sink->Write({data, length}); !written) {
    call.sink_error = written.error();
    return 0;
  }
  return length;
}

// The words of a connection the peer or the system dropped, or empty.
std::string_view DroppedText(long number) {
  switch (number) {
    case ECONNRESET:
    case 10054:
      return "connection was forcibly closed";
    case ECONNABORTED:
    case EPIPE:
    case 10053:
      return "connection was aborted";
    default:
      return {};
  }
}

// Why a connection could not be opened, POSIX and Windows numbers alike.
std::string ConnectErrorText(long number) {
  switch (number) {
    case ECONNREFUSED:
    case 10061:
      return "connect: connection refused";
    case ETIMEDOUT:
    case 10060:
      return "i/o timeout";
    case ENETUNREACH:
    case 10051:
      return "connect: network is unreachable";
    case EHOSTUNREACH:
    case 10065:
      return "connect: no route to host";
    default:
      if (const auto dropped = DroppedText(number); !dropped.empty()) {
        return "connect: " + std::string(dropped);
      }
      return "connect: " + text::AsciiLower(std::strerror(static_cast<int>(number)));
  }
}

// A header that could not go on the wire as one field: a name that is no
// token, or a value with a line break or a NUL that would start another.
std::optional<std::string> InvalidHeader(const HeaderList& headers) {
  // Only the first bad field is reported, and the message leaves out its value.
  for (const auto& field : headers.fields()) {
    if (!text::IsToken(field.name)) {
      return fmt::format("net/http: invalid header field name \"{}\"", field.name);
    }
    // The length of 3 is needed: without it the view would end at the NUL and look for line breaks
    // only.
    if (field.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fmt::format("net/http: invalid header field value for \"{}\"", field.name);
    }
  }
  return std::nullopt;
}

// The proxy of one exchange, as given and as parsed.
struct ChosenProxy {
  // Its url string goes to libcurl; the parsed form beside it supplies the host for messages.
  ProxyTarget target;
  URL url;
};

// The callbacks run while RoundTrip holds the mutex, so neither a sink nor the proxy function may
// start another exchange on the same transport.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportSettings settings) : settings_(std::move(settings)) {
    InitialiseOnce();
  }
  ~CurlTransport() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  // A copy would share the handle and clean it up a second time.
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // One exchange in named steps: the proxy chosen, the handle set up (callbacks,
  // proxy, time limits, TLS, the request itself), sent and read by libcurl, and
  // a failure classified.
  Exchange RoundTrip(const Request& request, BodySink* sink,
                     std::optional<Clock::time_point> deadline) override;

 private:
  // The facts a failure is described with.
  struct Outcome {
    CURLcode code = CURLE_OK;
    // Points into the ChosenProxy held by RoundTrip; null without a proxy.
    const URL* proxy = nullptr;
    long os_errno = 0;
    std::string address;  // "ip:port" of the peer, or the host's when unknown
    long connect_code = 0;
    bool request_sent = false;
    std::string detail;  // libcurl's own message
  };

  Result<std::optional<ChosenProxy>> ChooseProxy(const Request& request) const;
  static void SetUpCallbacks(CURL* h, const Request& request, Call& call, char* message);
  static void SetUpProxy(CURL* h, const std::optional<ChosenProxy>& proxy);
  void SetUpLimits(CURL* h, const Request& request, Call& call, long time_left_ms) const;
  void SetUpTls(CURL* h) const;
  // The method, the body and the headers; the header lists must outlive the exchange.
  void SetUpRequest(CURL* h, const Request& request, bool proxied, Slist& headers,
                    Slist& proxy_headers) const;
  // The handle outlives the exchange: leaves it no pointer into the caller's frame.
  static void Detach(CURL* h);
  Error Classify(CURL* h, CURLcode code, const Request& request, const Call& call,
                 const std::optional<ChosenProxy>& proxy, const char* message) const;
  Error Describe(const Request& request, const Call& call, const Outcome& outcome) const;

  TransportSettings settings_;
  std::mutex mutex_;
  CURL* handle_ = nullptr;  // kept across exchanges: its connections are the pool
};

// Settles first whether the failure belongs to the proxy stage, then finds the words for the code.
// A proxy-stage text gets "proxyconnect tcp: " in front and the kind kProxy, the rest the kind
// kOther.
Error CurlTransport::Describe(const Request& request, const Call& call, const Outcome& o) const {
  // Through an https tunnel, everything before the proxy's 2xx to CONNECT
  // happened with the proxy; through a plain proxy, everything before the
  // request went out.
  const bool tunnel = o.proxy != nullptr && request.URL.scheme == "https";
  // For an https target behind a proxy, a CONNECT status of 200 puts a later failure on the
  // server's side, while 407, or 0 for no answer, leaves it with the proxy.
  const bool tunnel_up = tunnel && o.connect_code >= 200 && o.connect_code < 300;
  const bool before_request = tunnel ? !tunnel_up : !o.request_sent;
  bool proxy_stage = o.proxy != nullptr && before_request;
  std::string what;
  switch (o.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      proxy_stage = true;
      what = "dial tcp: lookup " + (o.proxy ? o.proxy->host : std::string()) + ": no such host";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      what = "dial tcp: lookup " + request.URL.host + ": no such host";
      break;
    case CURLE_COULDNT_CONNECT:
      what = "dial tcp " + o.address + ": " + ConnectErrorText(o.os_errno);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl has one code for its connect, overall and low-speed limits, so the words follow
      // from how far the exchange got, not from which limit ran out.
      if (before_request) {
        what = "dial tcp " + o.address + ": i/o timeout";
      } else {
        what = call.head_done ? "timeout: the client's time limit ran out while reading the body"
                              : "timeout: the client's time limit ran out awaiting the answer";
      }
      break;
    case CURLE_PROXY:
      proxy_stage = true;
      what = o.detail;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      what = call.handshake_timed_out ? "net/http: TLS handshake timeout" : o.detail;
      break;
    default:
      // The order matters: a refused CONNECT says more than a socket error, and a dropped
      // connection more than libcurl's general code. A 407 from the proxy reads "proxyconnect tcp:
      // CONNECT answered 407" followed by the status text.
      if (tunnel && o.connect_code >= 300) {
        what = "CONNECT answered " + std::to_string(o.connect_code) + " " +
               std::string(text::StatusText(static_cast<int>(o.connect_code)));
      } else if (const auto dropped = DroppedText(o.os_errno); !dropped.empty()) {
        what = (o.code == CURLE_SEND_ERROR ? "write tcp " : "read tcp ") + o.address + ": " +
               std::string(dropped);
      } else if (o.code == CURLE_GOT_NOTHING) {
        what = "EOF";
      } else if (o.code == CURLE_PARTIAL_FILE) {
        what = "unexpected EOF";
      } else if (o.code == CURLE_PEER_FAILED_VERIFICATION || o.code == CURLE_SSL_CONNECT_ERROR ||
                 o.code == CURLE_SSL_CERTPROBLEM || o.code == CURLE_SSL_CACERT_BADFILE) {
        what = "tls: " + o.detail;
      } else if (o.code == CURLE_RECV_ERROR || o.code == CURLE_SEND_ERROR) {
        what =
            (o.code == CURLE_SEND_ERROR ? "write tcp " : "read tcp ") + o.address + ": " + o.detail;
      } else {
        what = o.detail;
      }
  }
  if (!proxy_stage) return ExchangeError(FailureKind::kOther, request, what);
  return ExchangeError(FailureKind::kProxy, request, "proxyconnect tcp: " + what);
}

Exchange CurlTransport::RoundTrip(const Request& request, BodySink* sink,
                                  std::optional<Clock::time_point> deadline) {
  // Taken before the time left is worked out, so waiting for another exchange counts against the
  // deadline.
  std::lock_guard lock(mutex_);
  const auto fail = [&](std::string_view what, FailureKind kind = FailureKind::kOther) {
    return Exchange{std::nullopt, ExchangeError(kind, request, what)};
  };
  if (request.URL.scheme != "http" && request.URL.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", request.URL.scheme));
  }
  // Append builds plain header lines for libcurl, where a line break in a value would begin a new
  // field, so the check comes before any list is built.
  if (auto invalid = InvalidHeader(request.Header)) return fail(*invalid);

  auto proxy = ChooseProxy(request);
  if (!proxy) return Exchange{std::nullopt, std::move(proxy.error())};

  long time_left_ms = 0;
  if (deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0 and fails below. It must not go on as 0,
    // which SetUpLimits takes for no deadline.
    time_left_ms = static_cast<long>(duration_cast<milliseconds>(*deadline - Clock::now()).count());
    if (time_left_ms <= 0) return fail("timeout: the client's time limit ran out before sending");
  }
  if (handle_ == nullptr) handle_ = curl_easy_init();
  if (handle_ == nullptr) return fail("cannot make a libcurl handle");
  CURL* h = handle_;
  // Also clears the options of the exchange before, such as a custom method or proxy credentials.
  curl_easy_reset(h);  // keeps the connections and the TLS sessions

  Call call{.sink = sink};
  call.head.URL = request.URL;
  // Starts empty, so that Classify can tell whether libcurl wrote anything.
  char message[CURL_ERROR_SIZE] = {};
  Slist headers, proxy_headers;
  SetUpCallbacks(h, request, call, message);
  SetUpProxy(h, *proxy);
  SetUpLimits(h, request, call, time_left_ms);
  SetUpTls(h);
  SetUpRequest(h, request, proxy->has_value(), headers, proxy_headers);

  const CURLcode code = curl_easy_perform(h);
  // The call, the message and the header lists end with this function, but the handle stays. What
  // Classify asks the handle for is still there afterwards.
  Detach(h);
  // The status plays no part here: a 404 or 500 comes back as a response without an error.
  if (code == CURLE_OK) return Exchange{std::move(call.head), std::nullopt};
  if (call.sink_error) {
    return Exchange{call.head_done ? std::optional<Response>(std::move(call.head)) : std::nullopt,
                    std::move(call.sink_error)};
  }
  Error error = Classify(h, code, request, call, *proxy, message);
  return Exchange{call.head_done ? std::optional<Response>(std::move(call.head)) : std::nullopt,
                  std::move(error)};
}

// Gives an empty value for a direct connection, or the proxy with its parsed URL. A failed lookup
// or a URL that does not parse is an error of the kind kProxy, before anything is sent.
Result<std::optional<ChosenProxy>> CurlTransport::ChooseProxy(const Request& request) const {
  if (!settings_.Proxy) return std::nullopt;
  auto chosen = settings_.Proxy(request.URL);
  if (!chosen) {
    return Fail(ExchangeError(FailureKind::kProxy, request,
                              fmt::format("proxyconnect: {}", chosen.error())));
  }
  if (!*chosen) return std::nullopt;
  auto parsed = ParseURL((*chosen)->url);
  if (!parsed) {
    return Fail(
        ExchangeError(FailureKind::kProxy, request,
                      fmt::format("proxyconnect: invalid proxy address: {}", parsed.error())));
  }
  return ChosenProxy{std::move(**chosen), std::move(*parsed)};
}

void CurlTransport::SetUpCallbacks(CURL* h, const Request& request, Call& call, char* message) {
  curl_easy_setopt(h, CURLOPT_URL, request.URL.text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which does not go with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned as the response it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  // Keeps the proxy's answer to CONNECT out of OnHeader, which would take its status line for the
  // server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // With a tunnel, the proxy's list goes only into CONNECT and the other list only to the server.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
}

void CurlTransport::SetUpProxy(CURL* h, const std::optional<ChosenProxy>& proxy) {
  // Always explicit, so that libcurl never reads proxy variables on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->target.url.c_str() : "");
  // Empty but set, so that a no_proxy variable cannot exempt hosts from the chosen proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxy && proxy->target.credentials) {
    // Given apart from the URL, so characters such as ':' or '@' need no escaping.
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->target.credentials->first.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->target.credentials->second.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
}

void CurlTransport::SetUpLimits(CURL* h, const Request& request, Call& call,
                                long time_left_ms) const {
  if (time_left_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, time_left_ms);
  // Plain http has no handshake to watch. For https, NOPROGRESS has to be cleared as well, since
  // libcurl does not call the progress function by default.
  if (request.URL.scheme == "https" && settings_.TLSHandshakeTimeout.count() > 0) {
    call.handle = h;
    call.handshake_limit = settings_.TLSHandshakeTimeout;
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &call);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (settings_.DialTimeout.count() > 0) {
    auto limit = settings_.DialTimeout;
    // libcurl's connect limit includes the TLS handshake. With 30 s to dial and 10 s for TLS,
    // https gets 40000 ms and http 30000, while OnProgress still holds the handshake to its own 10
    // s.
    if (request.URL.scheme == "https") limit += settings_.TLSHandshakeTimeout;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(duration_cast<milliseconds>(limit).count()));
  }
  if (settings_.StallTimeout.count() > 0) {
    // Below one byte a second for the whole period: nothing moves.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.StallTimeout.count()));
  }
  // Probes are on in any case; only their timing depends on the settings.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (settings_.KeepAlive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.KeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.KeepAlive.count()));
  }
  if (settings_.MaxIdleConns > 0) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(settings_.MaxIdleConns));
  }
  if (settings_.IdleConnTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.IdleConnTimeout.count()));
  }
  if (settings_.ExpectContinueTimeout.count() > 0) {
    curl_easy_setopt(
        h, CURLOPT_EXPECT_100_TIMEOUT_MS,
        static_cast<long>(duration_cast<milliseconds>(settings_.ExpectContinueTimeout).count()));
  }
}

void CurlTransport::SetUpTls(CURL* h) const {
  // Left empty, libcurl's defaults stay, and those verify.
  if (settings_.VerifyCertificate) {
    // An https proxy is checked by the same rule as the server.
    const long verify = *settings_.VerifyCertificate ? 1L : 0L;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
    // 2 is the value that has the name in the certificate compared with the host; 0 turns that
    // off.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify * 2);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  }
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, settings_.SessionCache ? 1L : 0L);
  // Schannel (the Windows build's TLS) checks revocation and by default fails the
  // handshake when the revocation servers cannot be reached, as behind many
  // corporate proxies. A certificate known to be revoked is still refused. TLS
  // back ends that check no revocation ignore the option.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (settings_.BufferSize > 0) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.BufferSize));
  }
}

void CurlTransport::SetUpRequest(CURL* h, const Request& request, bool proxied, Slist& headers,
                                 Slist& proxy_headers) const {
  // A GET with a body takes the last branch: it is set up as a POST, to carry the body, and then
  // renamed with CUSTOMREQUEST. A PUT with an empty body goes the same way, with a length of 0.
  if (request.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "GET" && request.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body hold NUL bytes. libcurl keeps only the pointer to the data,
    // so request.Body must stay unchanged while the exchange runs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  // The request's headers as they are, none of libcurl's own added. A
  // Proxy-Authorization is for the proxy alone and never reaches a server.
  for (const auto& field : request.Header.fields()) {
    if (text::EqualFold(field.name, "Proxy-Authorization")) {
      if (proxied) Append(proxy_headers, field.name, field.value);
      continue;
    }
    Append(headers, field.name, field.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (request.Header.Get(name)) continue;
    // libcurl may add its own "Expect: 100-continue" to larger bodies; it is left in when a wait
    // for the answer is configured.
    if (std::string_view(name) == "Expect" && settings_.ExpectContinueTimeout.count() > 0) continue;
    // "Name:" with nothing after it tells libcurl to leave out the header it would add, whereas
    // Append's "Name;" sends an empty one.
    headers.reset(curl_slist_append(headers.release(), (std::string(name) + ":").c_str()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxy_headers.get());
}

void CurlTransport::Detach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, nullptr);
}

Error CurlTransport::Classify(CURL* h, CURLcode code, const Request& request, const Call& call,
                              const std::optional<ChosenProxy>& proxy, const char* message) const {
  Outcome outcome{.code = code, .proxy = proxy ? &proxy->url : nullptr};
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &outcome.os_errno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &outcome.connect_code);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  // No address is known when no connection came about, as after a failed lookup; the host to be
  // dialled then stands in.
  if (ip != nullptr && *ip != '\0' && port != 0) {
    // An IPv6 address contains colons, so brackets keep it apart from the port, as in "[ip]:443".
    const bool v6 = std::strchr(ip, ':') != nullptr;
    outcome.address =
        (v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port);
  } else {
    outcome.address = proxy ? proxy->url.HostPort() : request.URL.HostPort();
  }
  long request_size = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
  // A complete head proves that the request went out, whatever size is reported.
  outcome.request_sent = request_size > 0 || call.head_done;
  outcome.detail = message[0] != '\0' ? std::string(message) : curl_easy_strerror(code);
  return Describe(request, call, outcome);
}

}  // namespace

// Each call makes a transport with a handle, connections and a mutex of its own, so exchanges on
// different transports can run side by side.
std::shared_ptr<Transport> NewCurlTransport(TransportSettings settings) {
  return std::make_shared<CurlTransport>(std::move(settings));
}

}  // namespace fendrel::http
