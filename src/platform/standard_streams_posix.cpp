#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

enum class Ready { kYes, kTimedOut, kWaitFailed };

// Waits until `fd` is ready for `events` (or has ended), no later than the
// deadline when there is one.
Ready AwaitReady(int fd, short events, InputDeadline deadline = std::nullopt) {
  using std::chrono::milliseconds;
  pollfd ready{fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that a wait never ends before its deadline.
      const auto left =
          std::chrono::ceil<milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX));
    }
    const int count = ::poll(&ready, 1, timeout);
    if (count > 0) return Ready::kYes;
    if (count == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kWaitFailed;
  }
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

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size, InputDeadline deadline) {
  for (;;) {
    // A file is always ready; what poll cannot wait for is left to the read
    // to report.
    const Ready waited = deadline ? AwaitReady(STDIN_FILENO, POLLIN, deadline) : Ready::kYes;
    if (waited == Ready::kTimedOut) return Fail(MakeError("read standard input: timed out"));
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) &&
        (deadline ? waited == Ready::kYes : AwaitReady(STDIN_FILENO, POLLIN) == Ready::kYes)) {
      continue;
    }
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
    if ((err == EAGAIN || err == EWOULDBLOCK) &&
        AwaitReady(STDOUT_FILENO, POLLOUT) == Ready::kYes) {
      continue;
    }
    return Fail(StreamFailure("output", err));
  }
  return {};
}

void CloseStandardOutput() {
  std::fflush(stdout);
  ::close(STDOUT_FILENO);
}

}  // namespace fendrel::platform
