#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/standard_streams.hpp"
#include "platform/win_text.hpp"
#include "platform/win_threaded_read.hpp"

namespace fendrel::platform {
namespace {

// One transfer is at most this long, well within a DWORD.
constexpr std::size_t kMaxTransfer = 1 << 20;
// How long an empty pipe is left between looks into it.
constexpr DWORD kPipePollMilliseconds = 10;

Error StreamFailure(std::string_view what, const Error& error) {
  return MakeError("{} standard {}: {}", what == "input" ? "read" : "write", what, error.Text());
}

Error TimedOut() {
  return MakeError("read standard input: timed out");
}

enum class Awaited { kReady, kTimedOut, kNotWatchable };

// Whether input, or its end, is there by the deadline. A pipe (what the host
// gives) is looked into until bytes arrive or its writer is gone; a file is
// read at once. Anything else cannot be watched here: a pipe PeekNamedPipe
// cannot look into, a console (any console event ends a wait on it, and the
// read then waits for a whole line), a device.
Awaited AwaitInput(HANDLE input, std::chrono::steady_clock::time_point deadline) {
  switch (GetFileType(input)) {
    case FILE_TYPE_DISK:
      return Awaited::kReady;
    case FILE_TYPE_PIPE:
      for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
          // A pipe whose writer is gone is for ReadFile to report.
          return GetLastError() == ERROR_BROKEN_PIPE ? Awaited::kReady : Awaited::kNotWatchable;
        }
        if (available > 0) return Awaited::kReady;
        const DWORD left = win::MillisecondsLeft(deadline);
        if (left == 0) return Awaited::kTimedOut;
        ::Sleep(std::min(left, kPipePollMilliseconds));
      }
    default:
      return Awaited::kNotWatchable;
  }
}

// The reader of standard input on a thread, made the first time input could
// not be watched. It lives as long as the process: a read of it may still be
// under way when main returns.
std::optional<win::ThreadedReader>& Threaded() {
  static auto* reader = new std::optional<win::ThreadedReader>();
  return *reader;
}

Result<std::size_t> ReadOnThread(win::ThreadedReader& reader, char* buffer, std::size_t size,
                                 InputDeadline deadline) {
  auto read = reader.Read(buffer, size, deadline);
  if (!read) return Fail(StreamFailure("input", read.error()));
  if (!*read) return Fail(TimedOut());
  return **read;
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
  auto& threaded = Threaded();
  // A read that timed out on its thread is still under way: it comes first.
  if (threaded && threaded->input() == input && threaded->Busy()) {
    return ReadOnThread(*threaded, buffer, size, deadline);
  }
  if (deadline) {
    switch (AwaitInput(input, *deadline)) {
      case Awaited::kReady:
        break;
      case Awaited::kTimedOut:
        return Fail(TimedOut());
      case Awaited::kNotWatchable:
        if (!threaded || threaded->input() != input) threaded.emplace(input);
        return ReadOnThread(*threaded, buffer, size, deadline);
    }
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
