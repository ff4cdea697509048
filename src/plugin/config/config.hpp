#pragma once

// Loading the configuration and the state files into the process-wide records,
// and the updates that change a state field and rewrite its file whole.

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "platform/crypto/signature.hpp"
#include "plugin/model/plugin_config.hpp"
#include "plugin/model/state.hpp"

namespace fendrel::config {

inline constexpr char kConfigFileName[] = "fendrel_agent_plugin_cfg.json";

// One of each for the whole process, shared by reference; the move-site record
// is absent until a route loads it.
struct ProcessRecords {
  model::PluginConfig config;
  model::StatusConfig status;
  std::optional<model::MoveSiteConfig> moveSite;
  // The status file the status record was read from; its updates go back there.
  std::string statusPath;
};

ProcessRecords& Records();

// The keys of PackageSigningKeys. An error names the setting and the
// position of the key (from 1) and says what the text is instead; with keys
// set, an empty PackageSignatureSuffix is an error too.
Result<std::vector<crypto::P256PublicKey>> PackageSigningKeys(const model::PluginConfig& config);
// Back to a fresh process's records (for tests).
void ResetRecords();

// Each reader loads its file into the process-wide record and gives it; on
// failure the record is left as it was (the move-site record absent) and the
// error is logged and returned.
// The configuration is refused, as unreadable, when its package signing keys
// are (PackageSigningKeys below).
Result<model::PluginConfig*> ReadConfigFromJSON(const std::string& path);
Result<model::StatusConfig*> ReadConfigFromStatusFile(const std::string& path);
// The status file read again into `record`; on failure the record is left
// as it was.
Result<> ReloadStatus(model::StatusConfig& record, const std::string& path);
// A file holding null loads as no record: the result is then null. Reading the
// file again ends the record an earlier read gave.
Result<model::MoveSiteConfig*> ReadMoveSiteFromJSON(const std::string& path);
// The same into a given record rather than the process-wide one.
Result<model::MoveSiteConfig*> ReadMoveSiteInto(std::optional<model::MoveSiteConfig>& moveSite,
                                                const std::string& path);

// Set the field(s) of a present record, then write the whole record (null for
// an absent one) to `path`. The record keeps the new values when the write fails.
Result<> UpdateCurrentMd5Value(model::StatusConfig* record, const std::string& path,
                               const std::string& md5);
Result<> UpdateSetupType(model::StatusConfig* record, const std::string& path,
                         const std::string& setupType);
Result<> UpdateIsInstalled(model::StatusConfig* record, const std::string& path, bool installed);
Result<> UpdateMoveSiteToConfig(model::MoveSiteConfig* record, const std::string& path,
                                const std::string& site, bool initiated);

}  // namespace fendrel::config
