#include "platform/win_threaded_read.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/system_error.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform::win {

namespace {

// What one read asks for at most; the caller takes it in as many calls as it
// needs.
constexpr DWORD kReadBlock = 64 * 1024;

}  // namespace

struct ThreadedReader::Shared {
  HANDLE input = nullptr;
  // Set by the thread once its read has ended (manual reset).
  ScopedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::vector<char> bytes = std::vector<char>(kReadBlock);
  // Written by the thread before it sets `done`, read by the caller after.
  DWORD count = 0;
  DWORD error = ERROR_SUCCESS;
  // Owned by the caller.
  bool under_way = false;
  std::size_t handed_out = 0;
};

DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(
      std::clamp<milliseconds::rep>(left.count(), 0, static_cast<milliseconds::rep>(INFINITE - 1)));
}

ThreadedReader::ThreadedReader(HANDLE input) : shared_(std::make_shared<Shared>()) {
  shared_->input = input;
}

HANDLE ThreadedReader::input() const {
  return shared_->input;
}

bool ThreadedReader::Busy() const {
  return shared_->under_way;
}

DWORD WINAPI ThreadedReader::ReadOnce(void* parameter) {
  // The thread's own share: the state lives until this read has ended, even
  // when nobody waits for it any more.
  const std::unique_ptr<std::shared_ptr<Shared>> own(
      static_cast<std::shared_ptr<Shared>*>(parameter));
  Shared& shared = **own;
  DWORD count = 0;
  const BOOL read = ReadFile(shared.input, shared.bytes.data(),
                             static_cast<DWORD>(shared.bytes.size()), &count, nullptr);
  shared.count = count;
  shared.error = read ? ERROR_SUCCESS : GetLastError();
  SetEvent(shared.done.get());
  return 0;
}

Result<std::optional<std::size_t>> ThreadedReader::Read(
    char* buffer, std::size_t size, std::optional<std::chrono::steady_clock::time_point> deadline) {
  Shared& shared = *shared_;
  if (!shared.done.valid()) return Fail(MakeError("create an event: {}", LastError().Text()));
  if (!shared.under_way) {
    ResetEvent(shared.done.get());
    shared.handed_out = 0;
    auto own = std::make_unique<std::shared_ptr<Shared>>(shared_);
    const HANDLE thread = CreateThread(nullptr, 0, ReadOnce, own.get(), 0, nullptr);
    if (thread == nullptr) return Fail(MakeError("start a reading thread: {}", LastError().Text()));
    (void)own.release();  // the thread's now
    CloseHandle(thread);
    shared.under_way = true;
  }
  switch (
      WaitForSingleObject(shared.done.get(), deadline ? MillisecondsLeft(*deadline) : INFINITE)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      return std::optional<std::size_t>();
    default:
      return Fail(LastError());
  }
  if (shared.error != ERROR_SUCCESS) {
    shared.under_way = false;
    // The writer closed its end of the pipe: the end of the input.
    if (shared.error == ERROR_BROKEN_PIPE || shared.error == ERROR_HANDLE_EOF) {
      return std::optional<std::size_t>(0);
    }
    return Fail(MakeSystemError(shared.error));
  }
  const std::size_t count = std::min<std::size_t>(size, shared.count - shared.handed_out);
  std::memcpy(buffer, shared.bytes.data() + shared.handed_out, count);
  shared.handed_out += count;
  if (shared.handed_out == shared.count) shared.under_way = false;
  return std::optional<std::size_t>(count);
}

}  // namespace fendrel::platform::win
