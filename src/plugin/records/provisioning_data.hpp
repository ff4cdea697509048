#pragma once

// The platform's shared record of an agent's provisioning, in the fields the
// plug-in fills from the legacy agent's registry.

#include <string>

namespace fendrel::records {

struct SysInfo {
  std::string EndpointType;  // "Server", "Desktop", or empty
};

struct ProvisioningData {
  std::string PartnerID;
  std::string LegacyRegID;
  std::string SiteID;
  std::string ClientID;
  records::SysInfo SysInfo;
};

}  // namespace fendrel::records
