#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "platform/standard_streams.hpp"

namespace fendrel::platform {
namespace {

Error StreamFailure(std::string_view what, int err) {
  return MakeError("{} standard {}: {}", what == "input" ? "read" : "write", what,
                   std::error_code(err, std::generic_category()).message());
}

// Waits until `fd` is ready for `events`; false when even waiting fails.
bool AwaitReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void PrepareStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower numbers are open by now, so the null device takes this one.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && AwaitReady(STDIN_FILENO, POLLIN)) continue;
    return Fail(StreamFailure("input", err));
  }
}

Result<> WriteStandardOutput(std::string_view bytes) {
  // What went through stdio before (a usage text) goes out first.
  std::fflush(stdout);
  while (!bytes.empty()) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (count >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && AwaitReady(STDOUT_FILENO, POLLOUT)) continue;
    return Fail(StreamFailure("output", err));
  }
  return {};
}

void CloseStandardOutput() {
  std::fflush(stdout);
  ::close(STDOUT_FILENO);
}

}  // namespace fendrel::platform
