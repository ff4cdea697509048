/*
 * Reads the legacy agent's registration from the registry into a ProvisioningData and tells server
 * systems from workstations. A key that does not open is reported as KeyMissing, a type of its
 * own, so that a caller such as Regenerate can tell it from a value that cannot be read.
 */
#include "plugin/legacy/legacy_registry.hpp"

#include "base/text/ascii.hpp"
#include "common/logger/logger.hpp"
#include "platform/os.hpp"
#include "platform/registry.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::legacy {

Result<records::ProvisioningData> ReadFromRegistry(std::string_view txn) {
  auto log = logger::Get();
  log->Debug(txn, "Reading legacy data from registry");
  // The 32-bit view matters on 64-bit Windows, where 32-bit and 64-bit programs see separate
  // copies of much of SOFTWARE; the default view could miss the key.
  auto key =
      platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                  platform::RegistryAccess::kRead, platform::RegistryView::k32);
  if (!key) {
    return Fail(Error(std::make_shared<KeyMissing>(
        fmt::format("Error opening {} : {}", utils::kVOVARUKey, key.error()))));
  }

  records::ProvisioningData data;
  // memberid, regid and siteid are required: the first that cannot be read ends the call, and the
  // partly filled record is dropped.
  auto member = key->GetString("memberid");
  if (!member) return Fail(MakeError("Error getting memberID value. Error : {}", member.error()));
  data.PartnerID = *member;
  auto regid = key->GetString("regid");
  if (!regid) return Fail(MakeError("Error getting regid value. Error : {}", regid.error()));
  data.LegacyRegID = *regid;
  auto site = key->GetString("siteid");
  if (!site) return Fail(MakeError("Error getting siteid value. Error : {}", site.error()));
  data.SiteID = *site;
  data.ClientID = *site;

  // The type is optional. If it is unreadable or neither code, EndpointType stays as it was and
  // the rest is still returned.
  auto type = key->GetString("type");
  if (!type) {
    log->Error(txn, "ErrGetRegistrationInfo", "Getting error retrive type value. Error : {}",
               type.error());
  } else if (text::EqualFold(*type, "WIRA")) {
    data.SysInfo.EndpointType = "Server";
  } else if (text::EqualFold(*type, "YUPA")) {
    data.SysInfo.EndpointType = "Desktop";
  }
  return data;
}

Result<bool> IsServerOS() {
  auto type = platform::OsProductType();
  if (!type) return Fail(type.error());
  return *type != platform::ProductType::kWorkstation;
}

}  // namespace fendrel::legacy
