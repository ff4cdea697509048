/*
 * Reads and edits INI settings by loading the whole file on each call, changing keys in memory and
 * saving once, so no state is kept between calls. The writers that take a `txn` load through
 * LoadForUpdate, which logs a failed load before returning it; the others only return it. A failed
 * save also goes back to the caller as an error.
 */
#include "plugin/utils/legacy_settings.hpp"

#include <chrono>

#include "common/ini/ini.hpp"
#include "common/logger/logger.hpp"
#include "platform/os.hpp"

namespace fendrel::utils {
namespace {

// The writers' load: a failure goes to the log (standard output carries the
// host's response) and back to the caller.
Result<ini::File> LoadForUpdate(std::string_view path, std::string_view txn) {
  auto file = ini::File::Load(path);
  if (!file) {
    logger::Get()->Error(txn, "ErrReadPexoMobileINI", "Fail to read  pexomobile ini file: {}",
                         file.error());
  }
  return file;
}

}  // namespace

Result<std::string> ReadMobileINIAgentType(std::string_view path) {
  auto file = ini::File::Load(path);
  if (!file) return Fail(file.error());
  // Tested before the key so that the error names the section when that is what is missing.
  if (!file->HasSection(kMachineInfoSection)) {
    return Fail(MakeError("section \"{}\" does not exist", kMachineInfoSection));
  }
  auto type = file->Get(kMachineInfoSection, "AgentType");
  if (!type) {
    return Fail(
        MakeError("key \"AgentType\" does not exist in section \"{}\"", kMachineInfoSection));
  }
  return *type;
}

Result<std::string> ResetMobileINIRegisterID(std::string_view path, std::string_view registerID,
                                             std::string_view txn) {
  auto file = LoadForUpdate(path, txn);
  if (!file) return Fail(file.error());
  // Both identity keys change in memory and reach the file in one save, so a new RegisterID is not
  // stored beside the old DCRegId.
  file->Set(kMachineInfoSection, "DCRegId", "");
  file->Set(kMachineInfoSection, "RegisterID", registerID);
  if (!file->Get(kMachineInfoSection, "MachineName"))
    file->Set(kMachineInfoSection, "MachineName", "");
  // Expansion sees the values just set: a MachineName of "%(RegisterID)s" would give the new ID. A
  // name that cannot be expanded comes back empty and does not stop the save.
  std::string machine = file->GetExpanded(kMachineInfoSection, "MachineName").value_or("");
  // An identity that did not reach the disk is no new identity.
  if (auto saved = file->Save(path); !saved) return Fail(saved.error());
  return machine;
}

Result<> UpdateDeviceListINIRegID(std::string_view path, std::string_view section,
                                  std::string_view regID, std::string_view txn) {
  auto file = LoadForUpdate(path, txn);
  if (!file) return Fail(file.error());
  file->Set(section, "RegID", regID);
  return file->Save(path);
}

Result<> UpdateMobileINIAgentType(std::string_view path, std::string_view agentType,
                                  std::string_view registerIDPrefix, std::string_view txn) {
  auto file = LoadForUpdate(path, txn);
  if (!file) return Fail(file.error());
  // Whole seconds, fraction dropped: prefix "ABC" at 1700000000.9 gives "ABC_1700000000". Two
  // calls with one prefix within the same second produce the same ID.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::WallClockNow().time_since_epoch());
  file->Set(kMachineInfoSection, "DCRegId", "");
  file->Set(kMachineInfoSection, "RegisterID",
            std::string(registerIDPrefix) + "_" + std::to_string(seconds.count()));
  file->Set(kMachineInfoSection, "AgentType", agentType);
  return file->Save(path);
}

Result<bool> AlignMobileINIAgentType(std::string_view path, std::string_view agentType) {
  auto file = ini::File::Load(path);
  if (!file) return Fail(file.error());
  const auto current = file->Get(kMachineInfoSection, "AgentType");
  // The comparison is exact, so "yupa" against "YUPA" counts as a change. A missing key or an
  // equal value returns before the save, leaving the file unwritten.
  if (!current || *current == agentType) return false;
  file->Set(kMachineInfoSection, "AgentType", agentType);
  if (auto saved = file->Save(path); !saved) return Fail(saved.error());
  return true;
}

}  // namespace fendrel::utils
