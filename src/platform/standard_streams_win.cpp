#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/standard_streams.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {
namespace {

// One transfer is at most this long, well within a DWORD.
constexpr std::size_t kMaxTransfer = 1 << 20;
// How long an empty pipe is left between looks into it.
constexpr DWORD kPipePollMilliseconds = 10;

Error StreamFailure(std::string_view what, const Error& error) {
  return MakeError("{} standard {}: {}", what == "input" ? "read" : "write", what, error.Text());
}

DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  // Rounded up, so that a wait never ends before its deadline.
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(
      std::clamp<milliseconds::rep>(left.count(), 0, static_cast<milliseconds::rep>(INFINITE - 1)));
}

// Whether input, or its end, is there by the deadline. The host's pipe is
// looked into until bytes arrive or its writer is gone; a console is waited
// on (any console event ends the wait, so the read may still wait for a
// line); a file, the null device or anything else is read at once.
bool AwaitInput(HANDLE input, std::chrono::steady_clock::time_point deadline) {
  switch (GetFileType(input)) {
    case FILE_TYPE_PIPE:
      for (;;) {
        DWORD available = 0;
        // A pipe that ended or cannot be looked into is for ReadFile to report.
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
          return true;
        }
        const DWORD left = MillisecondsLeft(deadline);
        if (left == 0) return false;
        ::Sleep(std::min(left, kPipePollMilliseconds));
      }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      if (!GetConsoleMode(input, &mode)) return true;
      return WaitForSingleObject(input, MillisecondsLeft(deadline)) != WAIT_TIMEOUT;
    }
    default:
      return true;
  }
}

}  // namespace

void PrepareStandardStreams() {
  // The plug-in reads and writes the handles themselves; stdio, which prints
  // the usage text, must not translate line ends either.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size, InputDeadline deadline) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr) return std::size_t{0};  // no standard input at all
  if (deadline && !AwaitInput(input, *deadline)) {
    return Fail(MakeError("read standard input: timed out"));
  }
  DWORD count = 0;
  if (ReadFile(input, buffer, static_cast<DWORD>(std::min(size, kMaxTransfer)), &count, nullptr)) {
    return static_cast<std::size_t>(count);
  }
  const DWORD code = GetLastError();
  // The writer closed its end of the pipe: the end of the input.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
  return Fail(StreamFailure("input", MakeSystemError(code)));
}

Result<> WriteStandardOutput(std::string_view bytes) {
  std::fflush(stdout);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD count = 0;
    if (!WriteFile(output, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer)),
                   &count, nullptr)) {
      return Fail(StreamFailure("output", win::LastError()));
    }
    bytes.remove_prefix(count);
  }
  return {};
}

void CloseStandardOutput() {
  std::fflush(stdout);
  std::fclose(stdout);
}

}  // namespace fendrel::platform
