#pragma once

// The stand-in Windows machine of the Linux builds: one folder, named by the
// environment variable FENDREL_MACHINE, that holds the registry, the services,
// the OS facts and the drives (drive_c/, ...). Any number of processes may use
// it at once: every read or change of its documents happens under one file
// lock, and a changed document replaces the old one by rename, so a reader
// never sees half of it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "platform/os.hpp"

namespace fendrel::standin {

inline constexpr const char* kMachineVariable = "FENDREL_MACHINE";

// The documents of one locked session, loaded on first use; an absent
// document reads as an empty object.
class Documents {
 public:
  explicit Documents(std::filesystem::path root) : root_(std::move(root)) {}
  Result<const nlohmann::ordered_json*> Read(const std::string& name);
  // The document to change; it is written back when the session ends well.
  Result<nlohmann::ordered_json*> Change(const std::string& name);
  Result<> WriteChanged();

 private:
  struct Loaded {
    nlohmann::ordered_json value;
    bool changed = false;
  };
  Result<Loaded*> Load(const std::string& name);

  std::filesystem::path root_;
  std::map<std::string, Loaded> loaded_;
};

class Machine {
 public:
  explicit Machine(std::filesystem::path root) : root_(std::move(root)) {}

  // The machine that FENDREL_MACHINE names; an error when it is unset, empty
  // or not a stand-in machine folder.
  static Result<Machine> FromEnvironment();

  // Makes `root` a fresh machine: empty documents, drive_c/.
  static Result<Machine> Create(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path DriveFolder(char letter) const;

  // Runs `work` while holding the machine's lock, shared for a read and
  // exclusive for a change; the documents `work` changed are written back
  // only when it succeeds.
  Result<> Read(const std::function<Result<>(Documents&)>& work) const;
  Result<> Change(const std::function<Result<>(Documents&)>& work) const;

  // Appends one line to the log of programs run on the machine.
  Result<> RecordCall(std::string_view line) const;
  Result<std::string> Calls() const;
  // Appends one fixed wait of the plug-in, as asked (before scaling), to the
  // machine's wait log: one line of milliseconds per wait.
  Result<> RecordWait(std::chrono::milliseconds requested) const;
  Result<std::string> Waits() const;

  // Fault switches: a locked file cannot be deleted, as on Windows a file
  // another process holds open; a locked registry key takes no value writes,
  // as when the registry refuses one. Named by LockName. With `whileRunning`
  // the lock holds only while that service runs, as a running service holds
  // its program open.
  Result<> SetLocked(std::string_view name, bool locked, std::string_view whileRunning = {}) const;
  bool IsLocked(std::string_view name) const;
  // Every locked name.
  std::vector<std::string> LockedFiles() const;

  // A program whose file name is marked fails on purpose (tests of failure
  // paths). Names are compared without letter case.
  Result<> SetFailing(std::string_view program, bool failing) const;
  bool IsFailing(std::string_view program) const;
  // A program whose file name is marked hangs: it does not end by itself
  // (tests of the bounded waits for programs).
  Result<> SetHanging(std::string_view program, bool hanging) const;
  bool IsHanging(std::string_view program) const;
  // A program marked slow waits that many seconds before it does its work;
  // 0 (the default) takes it off.
  Result<> SetSlow(std::string_view program, int seconds) const;
  int SlowSeconds(std::string_view program) const;

 private:
  Result<> AppendLine(const char* log, std::string_view line) const;
  Result<std::string> ReadLog(const char* log) const;
  Result<> Locked(bool exclusive, const std::function<Result<>(Documents&)>& work) const;

  std::filesystem::path root_;
};

// IsLocked within a session that holds the machine's lock already.
bool IsLockedIn(Documents& documents, std::string_view name);

// The lock name of a file (its absolute host path) or of a registry key (its
// stored path, letter case aside).
std::string FileLockName(const std::filesystem::path& file);
std::string KeyLockName(std::string_view stored_key);

// The OS facts of the machine (document "machine").
using platform::ProductType;
Result<ProductType> ReadProductType(const Machine& machine);
Result<> WriteProductType(const Machine& machine, ProductType type);
// How long a fixed wait really lasts, as a factor (0 = no wait at all).
Result<double> ReadWaitScale(const Machine& machine);
Result<> WriteWaitScale(const Machine& machine, double scale);
// The step at which the plug-in is killed (fault injection); empty: none.
Result<std::string> ReadKillStep(const Machine& machine);
Result<> WriteKillStep(const Machine& machine, std::string_view step);

// The file operation that fails (fault injection, platform/file_fault.hpp):
// the `at`th on the machine's drives fails with the error number `error`, or
// with `kill` ends the process there (SIGKILL) as a crash would. With `on`,
// only operations on files whose host path matches it ('*' for any run of
// characters, letter case ignored) count. Kept in files of their own in the machine's folder: the
// setting ("N ERRNO" or "N kill", then the pattern), the claim of the process
// that counts, and what failed once it did ("N OPERATION PATH").
struct FileFault {
  std::uint64_t at = 0;
  int error = 0;
  bool kill = false;
  std::string on;
};
inline constexpr const char* kFileFaultFile = "fail-io";
inline constexpr const char* kFileFaultClaim = "fail-io.claimed";
inline constexpr const char* kFileFaultFired = "fail-io.fired";
std::optional<FileFault> ReadFileFault(const std::filesystem::path& root);
// Sets the fault anew (none when `fault` is empty), forgetting an earlier
// claim and what failed before.
Result<> WriteFileFault(const Machine& machine, std::optional<FileFault> fault);

// Windows names ignore letter case.
using text::EqualFold;
inline std::string Lower(std::string_view name) {
  return text::AsciiLower(name);
}

// The member of a JSON object whose name equals `name` without letter case.
template <typename Json>
auto FindFolded(Json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return it;
  }
  return object.end();
}

}  // namespace fendrel::standin
