/*
 * Binds the JSON keys of the two state records to their struct members, through one static table
 * per record that is built on the first call and shared by reference afterwards; renaming a key
 * string would orphan values already saved under it.
 */
#include "plugin/model/state.hpp"

#include "common/json/record.hpp"

namespace fendrel::model {

const json::FieldTable<StatusConfig>& StatusConfig::Fields() {
  static const json::FieldTable<StatusConfig> fields{
      json::Member("CurrentMD5Value", &StatusConfig::CurrentMD5Value),
      json::Member("SetupType", &StatusConfig::SetupType),
      json::Member("IsVOVARUInstalled", &StatusConfig::IsVOVARUInstalled),
      json::Member("EnabledSetupType", &StatusConfig::EnabledSetupType),
  };
  return fields;
}

const json::FieldTable<MoveSiteConfig>& MoveSiteConfig::Fields() {
  static const json::FieldTable<MoveSiteConfig> fields{
      json::Member("IsMoveSiteInitiated", &MoveSiteConfig::IsMoveSiteInitiated),
      json::Member("MoveToSite", &MoveSiteConfig::MoveToSite),
  };
  return fields;
}

}  // namespace fendrel::model
