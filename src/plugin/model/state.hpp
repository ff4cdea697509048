#pragma once

// The plug-in's two state files: the status file remembers the installed legacy
// package and edition, the move-site file a site move in progress.

#include <string>

#include "common/json/fields.hpp"

namespace fendrel::model {

inline constexpr char kStatusFileName[] = "fendrel_agent_plugin_status.json";
inline constexpr char kMoveSiteFileName[] = "fendrel_agent_plugin_move_site.json";

struct StatusConfig {
  std::string CurrentMD5Value;  // MD5 of the legacy package last downloaded
  std::string SetupType;        // installed edition: "YUPA" (desktop) or "WIRA" (server)
  bool IsVOVARUInstalled = false;
  std::string EnabledSetupType;  // the edition the host wants; only the host writes it

  static const json::FieldTable<StatusConfig>& Fields();
};

struct MoveSiteConfig {
  bool IsMoveSiteInitiated = false;  // a move has begun and is not finished
  std::string MoveToSite;            // the target site

  static const json::FieldTable<MoveSiteConfig>& Fields();
};

}  // namespace fendrel::model
