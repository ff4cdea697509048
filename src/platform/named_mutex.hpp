#pragma once

// A named mutex shared by every process of the machine (on the stand-in
// machine: every process using the same FENDREL_MACHINE). An owner that ends
// without releasing it leaves it abandoned: the next waiter gets it and is
// told so.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.hpp"

namespace fendrel::platform {

enum class MutexWait { kAcquired, kAbandoned, kTimedOut, kFailed };

class NamedMutex {
 public:
  // Opens the mutex of that name, creating it when needed; not owned yet. The
  // handle is empty when that failed. On Windows the error is also set when
  // the system reports something while succeeding (the mutex existed
  // already); the stand-in machine keeps no count of handles and never does.
  static std::pair<NamedMutex, std::optional<Error>> Create(std::string_view name);

  NamedMutex();
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  explicit operator bool() const { return handle_ != nullptr; }

  // Waits until this process owns the mutex, or until `timeout` has passed (a
  // fixed wait: the stand-in's wait scale applies).
  MutexWait Wait(std::chrono::milliseconds timeout);
  // Gives up ownership; nothing when not owned.
  void Release();
  // Closes the handle; an owned mutex left so becomes abandoned.
  void Close();

  struct Handle;

 private:
  explicit NamedMutex(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace fendrel::platform
