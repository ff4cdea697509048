#pragma once

// A blocking read of a handle that the caller waits for no longer than a
// deadline, for input that cannot be watched for bytes (a pipe PeekNamedPipe
// cannot look into, such as the Unix pipe Wine gives a Windows program; a
// console, which wakes a wait on any event and then reads a whole line; a
// device). The read runs on a thread of its own; when the deadline comes
// first it stays under way, and the next call takes it up, so no byte is lost
// or read out of order. A read that never ends ends with the process.
// Included by *_win.cpp and the Windows tests only.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/error/error.hpp"

namespace fendrel::platform::win {

// The milliseconds from now to the deadline, for a Win32 wait: rounded up, so
// that a wait never ends before its deadline, and never INFINITE.
DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

class ThreadedReader {
 public:
  explicit ThreadedReader(HANDLE input);

  HANDLE input() const;
  // Whether a read is under way or has bytes not yet handed out: until it
  // has none, every read of the handle must come through here.
  bool Busy() const;

  // Up to `size` bytes, at most one read's worth; 0 at the end of the input
  // (the writer gone). nullopt when the read is still under way at the
  // deadline (none: waits for it); a system failure as its error.
  Result<std::optional<std::size_t>> Read(
      char* buffer, std::size_t size,
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct Shared;
  static DWORD WINAPI ReadOnce(void* shared);

  // Shared with the thread of a read under way, which may outlive this.
  std::shared_ptr<Shared> shared_;
};

}  // namespace fendrel::platform::win
