#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "platform/standard_streams.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {
namespace {

// One transfer is at most this long, well within a DWORD.
constexpr std::size_t kMaxTransfer = 1 << 20;

Error StreamFailure(std::string_view what, const Error& error) {
  return MakeError("{} standard {}: {}", what == "input" ? "read" : "write", what, error.Text());
}

}  // namespace

void PrepareStandardStreams() {
  // The plug-in reads and writes the handles themselves; stdio, which prints
  // the usage text, must not translate line ends either.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr) return std::size_t{0};  // no standard input at all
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
