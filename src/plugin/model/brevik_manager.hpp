#pragma once

// The legacy-agent manager: every operation the routes perform on the Brevik
// legacy agent goes through this interface. Proxy settings may be absent (null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::model {

// Edition codes, compared exactly: the desktop and the server edition.
inline constexpr char kDesktopEdition[] = "YUPA";
inline constexpr char kServerEdition[] = "WIRA";

inline bool IsEditionCode(std::string_view code) {
  return code == kDesktopEdition || code == kServerEdition;
}

// What the install route learns before it touches the machine: the edition of
// the running legacy agent (empty when none runs) and whether the request ends
// here without installing. The error is not looked at when `skip` is set.
struct InstallDecision {
  std::string agentType;
  bool skip = false;
  std::optional<Error> error;
};

// The published MD5 of the package for the machine's edition, as received,
// and that edition; on failure the MD5 is empty.
struct PackageIdentity {
  std::string md5;
  std::string setupType;
  std::optional<Error> error;
};

struct PrerequisiteCheck {
  std::uint64_t value = 0;
  bool flag = false;
  std::optional<Error> error;
};

class BrevikManager {
 public:
  virtual ~BrevikManager() = default;

  // The set-up folder holds PexoMobile.ini and its backup afterwards.
  virtual Result<> AssertLegacyConfigFile() = 0;
  // Checks nothing: 0, false, no error.
  virtual PrerequisiteCheck CheckPrerequisitesToInstallBrevik(std::string_view txn) = 0;
  // Install, reinstall or skip, from the running controller service and the
  // published and recorded package MD5s.
  virtual InstallDecision CheckPrerequisitesToInstallBrevikForWindows(
      std::string_view txn, const ProxySetting* proxy) = 0;
  // Removes the set-up folder (when configured) and left-over installers;
  // failures are logged.
  virtual void DeleteSetupFolder() = 0;
  // Asks nothing of anybody: an empty id.
  virtual Result<std::string> GenerateRegIDWithWebPost(std::string_view txn,
                                                       std::string_view registerID,
                                                       const ProxySetting* proxy) = 0;
  virtual PackageIdentity GetZIPMD5(std::string_view txn, const ProxySetting* proxy) = 0;
  // Brings the legacy agent to the published package of its edition.
  virtual Result<> InstallBrevik(std::string_view txn, std::string_view registrationToken,
                                 std::string_view privateEndpoint, const ProxySetting* proxy) = 0;
  // Fetches and checks the published package of `edition` into the set-up
  // folder and keeps it in hand for the next InstallBrevik of that edition:
  // a route that removes the agent before installing has its replacement
  // first. The status file records the package only once that install
  // proceeds.
  virtual Result<> FetchPackage(std::string_view txn, std::string_view edition,
                                const ProxySetting* proxy) = 0;
  // Runs a legacy installer program from the Talvora folder instead.
  virtual Result<> InstallBrevikFromSource(std::string_view txn) = 0;
  // Makes the legacy agent register anew under `registerID`; its new RegID.
  virtual Result<std::uint64_t> RegenerateRegID(std::string_view txn, std::string_view registerID,
                                                const ProxySetting* proxy) = 0;
  // Undoes an update of the legacy folder that an earlier run left under way
  // (cut short by a kill, a crash or a lost power) and starts the agent
  // again; nothing when none is. The dispatcher calls it before every route
  // that touches the agent. An error, with everything kept for the next
  // request, when it cannot finish or the update's owner still runs.
  virtual Result<> RecoverInterruptedUpdate(std::string_view txn) = 0;
  // Makes this request the one working on the legacy agent until EndRequest,
  // before anything is fetched or decided, and reads the status file again as
  // the request before it left it. Refused, with nothing touched, while
  // another plug-in's request works on the agent (its mutex wait ran out).
  virtual Result<> BeginRequest(std::string_view txn) = 0;
  // Gives up what BeginRequest took; the process's end does as much.
  virtual void EndRequest() = 0;
  // Runs the legacy agent's own uninstaller.
  virtual Result<> UninstallBrevik(std::string_view txn, const ProxySetting* proxy) = 0;
  // Moves the machine to another site: the move recorded, the agent removed
  // and installed again, the record cleared.
  virtual Result<> UpdateSiteID(std::string_view txn, std::string_view privateEndpoint,
                                std::string_view siteID, const ProxySetting* proxy) = 0;
};

}  // namespace fendrel::model
