// Named mutexes of the Windows kernel.

#include "platform/named_mutex.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

struct NamedMutex::Handle {
  win::ScopedHandle mutex;
  // Set by a Wait that got the mutex and cleared by Release, which does nothing without it.
  bool owned = false;
};

NamedMutex::NamedMutex() = default;
NamedMutex::NamedMutex(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() {
  Close();
}

std::pair<NamedMutex, std::optional<Error>> NamedMutex::Create(std::string_view name) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, win::Widen(name).c_str());
  // Taken at once, before another system call can replace it. It matters on success too:
  // ERROR_ALREADY_EXISTS comes with a valid handle, so callers must test the returned mutex, not
  // the error, to see whether creation failed.
  const DWORD error = GetLastError();
  if (mutex == nullptr) return {NamedMutex(), MakeSystemError(error)};
  auto handle = std::make_unique<Handle>();
  handle->mutex = win::ScopedHandle(mutex);
  std::optional<Error> reported;
  if (error != ERROR_SUCCESS) reported = MakeSystemError(error);
  return {NamedMutex(std::move(handle)), std::move(reported)};
}

MutexWait NamedMutex::Wait(std::chrono::milliseconds timeout) {
  if (!handle_) return MutexWait::kFailed;
  const auto count = timeout.count();
  // A negative timeout becomes 0, a single check without waiting. INFINITE (4294967295) or more
  // becomes 4294967294, so a long finite timeout never turns into an endless wait.
  const DWORD limit = count >= static_cast<long long>(INFINITE)
                          ? INFINITE - 1
                          : static_cast<DWORD>(count < 0 ? 0 : count);
  switch (WaitForSingleObject(handle_->mutex.get(), limit)) {
    case WAIT_OBJECT_0:
      handle_->owned = true;
      return MutexWait::kAcquired;
    // An abandoned mutex is owned by the waiter all the same, so it has to be released like any
    // other.
    case WAIT_ABANDONED:
      handle_->owned = true;
      return MutexWait::kAbandoned;
    case WAIT_TIMEOUT:
      return MutexWait::kTimedOut;
    default:
      return MutexWait::kFailed;
  }
}

// Windows ties ownership to a thread: call this on the thread whose Wait succeeded.
void NamedMutex::Release() {
  if (!handle_ || !handle_->owned) return;
  ReleaseMutex(handle_->mutex.get());
  handle_->owned = false;
}

// Afterwards Wait returns kFailed and Release does nothing; closing twice is harmless.
void NamedMutex::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
