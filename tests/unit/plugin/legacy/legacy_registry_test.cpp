// The legacy agent's provisioning values and the kind of system.

#include "plugin/legacy/legacy_registry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/logger/logger.hpp"
#include "platform/registry.hpp"
#include "support/machine.hpp"
#include "support/memory_stream.hpp"

namespace fendrel::legacy {
namespace {

// Checks what the legacy agent's registry values turn into and which product types count as a
// server. Each table row builds its own StandInMachine, writes its values there and then calls the
// function under test, so the machine has to exist before a key is created and no row sees
// another's values. ReadFromRegistry is judged by one joined string on success and by the start of
// the error text on failure. The log stream is shared by the whole table and read once after it.
TEST(LegacyRegistry, ReadsTheProvisioningValuesOfThe32BitView) {
  logger::Config config;
  config.Destination = logger::DISCARD;
  auto lines = std::make_shared<test::MemoryStream>();
  logger::Update(config).log->SetWriter(lines);

  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> values;  // nullopt: no key
    std::string result;  // "Partner/Reg/Site/Client/Type", or the error's start
  };
  const std::map<std::string, std::string> base = {
      {"memberid", "P1"}, {"REGID", "123456"}, {"siteid", "S9"}};
  // Works on a copy, so base stays the same for the other rows; a key already in base is
  // overwritten, a new one is added.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto values = base;
    for (auto& [k, v] : extra) values[k] = v;
    return values;
  };
  // The map compares case-sensitively: the name must be spelled as in base, "REGID" and not
  // "regid", or nothing is erased and the row tests a complete key.
  auto without = [&](const std::string& name) {
    auto values = base;
    values.erase(name);
    return values;
  };
  // The site ID S9 is expected twice, as SiteID and again as ClientID. The type gives the last
  // part: "wira" becomes Server, "YUPA" becomes Desktop, and other text leaves it empty without an
  // error.
  const std::vector<Case> cases = {
      {"wira in any case", with({{"type", "wira"}}), "P1/123456/S9/S9/Server"},
      {"YUPA", with({{"type", "YUPA"}}), "P1/123456/S9/S9/Desktop"},
      {"another word", with({{"type", "Desktop"}}), "P1/123456/S9/S9/"},
      {"no type: only logged", base, "P1/123456/S9/S9/"},
      {"no memberid", without("memberid"), "Error getting memberID value. Error : "},
      {"no regid", without("REGID"), "Error getting regid value. Error : "},
      {"no siteid", without("siteid"), "Error getting siteid value. Error : "},
      {"no key", std::nullopt, "Error opening SOFTWARE\\VOVARU : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInMachine machine("legacy-registry");
    // A row without values creates no key at all, so it fails at opening the key and not at
    // reading a value.
    if (c.values) {
      auto key = platform::RegistryKey::Create(
          platform::RegistryRoot::kLocalMachine, "SOFTWARE\\VOVARU",
          platform::RegistryAccess::kReadWrite, platform::RegistryView::k32);
      ASSERT_TRUE(key.has_value());
      for (const auto& [name, value] : *c.values)
        ASSERT_TRUE(key->SetString(name, value).has_value());
    }
    auto data = ReadFromRegistry("txn-reg");
    if (data) {
      EXPECT_EQ(data->PartnerID + "/" + data->LegacyRegID + "/" + data->SiteID + "/" +
                    data->ClientID + "/" + data->SysInfo.EndpointType,
                c.result);
    } else {
      // Only the start is compared, because the system's own message follows it.
      EXPECT_TRUE(data.error().Text().starts_with(c.result)) << data.error().Text();
    }
  }
  // A missing type does not fail the read, so the log is the only place where that error can be
  // seen.
  EXPECT_NE(
      lines->text.find("ERROR  ErrGetRegistrationInfo Getting error retrive type value. Error : "),
      std::string::npos);
}

TEST(LegacyRegistry, AServerIsAnySystemButAWorkstation) {
  for (const auto& [type, server] : std::vector<std::pair<platform::ProductType, bool>>{
           {platform::ProductType::kWorkstation, false},
           {platform::ProductType::kServer, true},
           {platform::ProductType::kDomainController, true}}) {
    test::StandInMachine machine("server-os");
    ASSERT_TRUE(standin::WriteProductType(machine.machine(), type).has_value());
    EXPECT_EQ(IsServerOS(), server);
  }
  // The machines above ended with their loop passes. An error is distinct from the answer false,
  // which is why has_value() is asked here.
  EXPECT_FALSE(IsServerOS().has_value());  // no machine: the query fails
}

}  // namespace
}  // namespace fendrel::legacy
