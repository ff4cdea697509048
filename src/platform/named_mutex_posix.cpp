// The stand-in machine's named mutexes: a lock file per name under
// $FENDREL_MACHINE/mutex/. The lock is the ownership; the file's content says
// whether the owner still holds it, so the next owner can tell a release from
// an owner that died (its lock went with it, the mark stayed).

#include "platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/standin/machine.hpp"

namespace fendrel::platform {

struct NamedMutex::Handle {
  int fd = -1;
  bool owned = false;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr char kHeldMark = 'H';

// Kernel object names may hold '\' ("Global\..."); one file per name.
std::string FileName(std::string_view name) {
  std::string file;
  for (const char c : name) file += (c == '\\' || c == '/') ? '_' : c;
  return file;
}

}  // namespace

NamedMutex::NamedMutex() = default;
NamedMutex::NamedMutex(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

std::pair<NamedMutex, std::optional<Error>> NamedMutex::Create(std::string_view name) {
  auto machine = standin::Machine::FromEnvironment();
  if (!machine) return {NamedMutex(), machine.error()};
  const auto folder = machine->root() / "mutex";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return {NamedMutex(), MakeError("create {}: {}", folder.string(), error.message())};
  const auto path = folder / FileName(name);
  auto handle = std::make_unique<Handle>();
  handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (handle->fd < 0) {
    return {NamedMutex(), MakeError("open {}: {}", path.string(), std::strerror(errno))};
  }
  return {NamedMutex(std::move(handle)), std::nullopt};
}

MutexWait NamedMutex::Wait(std::chrono::milliseconds timeout) {
  if (!handle_) return MutexWait::kFailed;
  if (handle_->owned) return MutexWait::kAcquired;
  double scale = 1.0;
  if (auto machine = standin::Machine::FromEnvironment()) {
    scale = standin::ReadWaitScale(*machine).value_or(1.0);
  }
  // Shortened, never gone: at scale 0 plug-ins must still take turns.
  if (scale <= 0) scale = 1.0;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(static_cast<double>(timeout.count()) * scale));
  for (;;) {
    if (::flock(handle_->fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return MutexWait::kFailed;
    if (std::chrono::steady_clock::now() >= deadline) return MutexWait::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char mark = 0;
  const bool abandoned = ::pread(handle_->fd, &mark, 1, 0) == 1 && mark == kHeldMark;
  if (::pwrite(handle_->fd, &kHeldMark, 1, 0) != 1) {
    ::flock(handle_->fd, LOCK_UN);
    return MutexWait::kFailed;
  }
  handle_->owned = true;
  return abandoned ? MutexWait::kAbandoned : MutexWait::kAcquired;
}

void NamedMutex::Release() {
  if (!handle_ || !handle_->owned) return;
  if (::ftruncate(handle_->fd, 0) == 0) {
    handle_->owned = false;
    ::flock(handle_->fd, LOCK_UN);
  }
}

void NamedMutex::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
