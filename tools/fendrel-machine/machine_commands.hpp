#pragma once

// What fendrel-machine does for each command. Each writes its answer on
// standard output and returns an error for the tool to report.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_package.hpp"
#include "base/error/error.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::machine_tool {

// The machine the tool works on: FENDREL_MACHINE.
Result<standin::Machine> CurrentMachine();

// The Windows path of a host path inside the machine's drives ("C:\..."),
// or the host path unchanged when it lies outside them.
std::string WindowsPathOf(const standin::Machine& machine, const std::filesystem::path& host);

Result<> Init(const std::filesystem::path& root, bool server, bool force);
Result<> TranslatePath(const std::string& path, bool to_windows);

struct RegistryTarget {
  std::string key;  // "HKLM\..." or "HKCU\..."
  bool view32 = false;
};
Result<> RegistryGet(const RegistryTarget& target, const std::optional<std::string>& name);
Result<> RegistrySet(const RegistryTarget& target, const std::string& name, const std::string& type,
                     const std::string& data);
Result<> RegistryDelete(const RegistryTarget& target, const std::optional<std::string>& name);
Result<> RegistryList(const RegistryTarget& target);
// Makes every write of a value under the key itself fail with access denied
// (on), or work again (off).
Result<> RegistryRefuseWrites(const RegistryTarget& target, bool refuse);

Result<> ServiceAdd(const std::string& name, const std::string& image_path,
                    const std::string& state);
Result<> ServiceState(const std::string& name);
Result<> ServiceSetState(const std::string& name, const std::string& state);
Result<> ServiceSwitch(const std::string& name, const std::string& which, bool on);
Result<> ServiceDelete(const std::string& name);
Result<> ServiceList();

Result<> ProductTypeCommand(const std::optional<std::string>& type);
Result<> WaitScaleCommand(const std::optional<double>& scale);
Result<> CallsCommand();
Result<> WaitsCommand();
// Sets (or, empty, clears) the step at which the plug-in kills itself.
Result<> KillAtCommand(const std::string& step);
// fail-io N ERRNO | N kill | off | (nothing: print the setting, or what
// failed); `on`: only operations on files whose host path matches it count.
Result<> FailIoCommand(const std::vector<std::string>& fault, const std::string& on);
// Sets (or, with nullopt, forgets) the REGID the stand-in help desk writes.
Result<> HelpDeskRegIDCommand(const std::optional<std::string>& regid);
// Locks a file (Windows or host path) against deletion, or unlocks it.
Result<> LockCommand(const std::string& path, bool locked, const std::string& whileRunning);
Result<> FailCommand(const std::string& program, bool on);
Result<> HangCommand(const std::string& program, bool on);
Result<> SlowCommand(const std::string& program, int seconds);
Result<> ProcessesCommand(const std::optional<std::string>& name);
// `windows_program` and `windows_library`, when not empty, name the Windows
// stand-in agent's program that every program of the package becomes, and its
// library that every library becomes. `signing_key`, when not empty, names the
// P-256 private key (PEM) whose signature of the zip is written beside it as
// VOVARU.zip.sig.
Result<> PackageCommand(const std::string& edition, int version, const std::filesystem::path& out,
                        const PackageExtras& extras, const std::filesystem::path& windows_program,
                        const std::filesystem::path& windows_library, bool read_only_file,
                        const std::filesystem::path& signing_key);

}  // namespace fendrel::machine_tool
