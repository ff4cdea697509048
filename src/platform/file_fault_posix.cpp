#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/text/ascii.hpp"
#include "platform/file_fault.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;

// The process's part in the machine's fail-io setting, read at its first
// operation on the machine's drives.
class FaultPlan {
 public:
  // Never destroyed: the logger's own thread may still open files while the
  // process's statics are torn down at exit.
  static FaultPlan& Get() {
    static auto* plan = new FaultPlan();
    return *plan;
  }

  int Count(FileOperation operation, const fs::path& host) {
    std::lock_guard lock(mutex_);
    if (!Counts(host)) return 0;
    if (!armed_) Arm();
    if (!fault_ || !Named(host) || ++done_ != fault_->at) return 0;
    const int error = fault_->error;
    const bool kill = fault_->kill;
    fault_.reset();
    std::ofstream(root_ / standin::kFileFaultFired)
        << done_ << ' ' << FileOperationName(operation) << ' ' << host.string() << '\n';
    // The record is on its way to the disk before the process ends.
    if (kill) ::raise(SIGKILL);
    return error;
  }
  int Count(FileOperation operation, std::FILE* file) {
    fs::path host;
    {
      std::lock_guard lock(mutex_);
      const auto found = files_.find(file);
      if (found == files_.end()) return 0;
      host = found->second;
    }
    return Count(operation, host);
  }
  void Opened(std::FILE* file, const fs::path& host) {
    std::lock_guard lock(mutex_);
    // A FILE the C library hands out again replaces one closed unseen.
    if (file == nullptr) return;
    if (Counts(host)) {
      files_[file] = host;
    } else {
      files_.erase(file);
    }
  }
  void Closing(std::FILE* file) {
    std::lock_guard lock(mutex_);
    files_.erase(file);
  }

 private:
  FaultPlan() {
    if (auto machine = standin::Machine::FromEnvironment()) {
      root_ = machine->root();
      drives_ = (root_ / "drive_").lexically_normal();
    }
  }
  // Only what lies on the machine's drives: the plug-in's own log and the
  // test's files stay out, so the count is the same on every run.
  bool Counts(const fs::path& host) const {
    if (drives_.empty()) return false;
    const std::string text = host.lexically_normal().string();
    return text.starts_with(drives_.string());
  }
  // Whether the setting names the file at `host` (or every file).
  bool Named(const fs::path& host) const {
    return fault_->on.empty() ||
           text::WildcardMatchFold(fault_->on, host.lexically_normal().string());
  }
  // The first process to find the setting claims it; the programs it starts
  // find it claimed and count nothing.
  void Arm() {
    armed_ = true;
    auto fault = standin::ReadFileFault(root_);
    if (!fault) return;
    const std::string claim = (root_ / standin::kFileFaultClaim).string();
    const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    fault_ = *fault;
  }

  std::mutex mutex_;
  fs::path root_;
  fs::path drives_;
  bool armed_ = false;
  std::optional<standin::FileFault> fault_;
  std::uint64_t done_ = 0;
  std::unordered_map<std::FILE*, fs::path> files_;
};

}  // namespace

int InjectedFault(FileOperation operation, const fs::path& host) {
  return FaultPlan::Get().Count(operation, host);
}

int InjectedFault(FileOperation operation, std::FILE* file) {
  return FaultPlan::Get().Count(operation, file);
}

void OpenedFile(std::FILE* file, const fs::path& host) {
  FaultPlan::Get().Opened(file, host);
}

void ClosingFile(std::FILE* file) {
  FaultPlan::Get().Closing(file);
}

}  // namespace fendrel::platform
