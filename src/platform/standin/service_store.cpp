/*
 * Keeps service records split over two documents: state and failure switches in the services
 * table, the image path in the registry store. Decode joins the two halves into a ServiceRecord
 * and Write splits them again, so changes load a whole record, alter it and write it all back.
 * StartService and StopService act as a small state machine on top: they check the recorded state
 * first, and a refused request returns its error before anything is written.
 */
#include "platform/standin/service_store.hpp"

#include "platform/standin/registry_store.hpp"
#include "platform/system_error.hpp"

namespace fendrel::standin {
namespace {

using platform::ServiceState;

constexpr const char* kServicesDocument = "services";
constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services";

// The states ParseServiceState can recognise. One left out here could still be written by Write,
// but Decode would then reject the entry.
constexpr ServiceState kStates[] = {
    ServiceState::kStopped, ServiceState::kStartPending,    ServiceState::kStopPending,
    ServiceState::kRunning, ServiceState::kContinuePending, ServiceState::kPausePending,
    ServiceState::kPaused,
};

std::string ServiceKey(std::string_view name) {
  return std::string(kServicesKey) + '\\' + std::string(name);
}

Result<ServiceRecord> Decode(Documents& documents, const std::string& name,
                             const nlohmann::ordered_json& entry) {
  ServiceRecord service{.name = name};
  // An unrecognised state is an error; otherwise the record would pass as stopped, its default.
  const auto state = ParseServiceState(entry.value("state", ""));
  if (!state) return Fail(MakeError("service {} has no known state in the stand-in machine", name));
  service.state = *state;
  service.start_fails = entry.value("start_fails", false);
  service.stop_hangs = entry.value("stop_hangs", false);
  // A missing key or value, or a failed read, leaves the image path empty and the service is still
  // returned. Missing switches likewise read as false.
  auto image = GetValue(documents, ServiceKey(name), "ImagePath");
  if (image && *image) service.image_path = DataText(**image);
  return service;
}

Result<> Write(Documents& documents, const ServiceRecord& service) {
  auto table = documents.Change(kServicesDocument);
  if (!table) return Fail(table.error());
  (**table)[service.name] = {{"state", platform::ServiceStateName(service.state)},
                             {"start_fails", service.start_fails},
                             {"stop_hangs", service.stop_hangs}};
  // SetValue refuses a missing key, so the key has to be created first; for an existing one
  // CreateKey just returns its stored name.
  auto key = CreateKey(documents, ServiceKey(service.name));
  if (!key) return Fail(key.error());
  return SetValue(documents, *key, "ImagePath", {"REG_EXPAND_SZ", service.image_path});
}

}  // namespace

// The inverse of ServiceStateName without regard to letter case, found by comparing the text with
// each state's name.
std::optional<ServiceState> ParseServiceState(std::string_view text) {
  for (const auto state : kStates) {
    if (EqualFold(platform::ServiceStateName(state), text)) return state;
  }
  return std::nullopt;
}

Result<std::optional<ServiceRecord>> FindService(Documents& documents, std::string_view name) {
  auto table = documents.Read(kServicesDocument);
  if (!table) return Fail(table.error());
  const auto found = FindFolded(**table, name);
  if (found == (*table)->end()) return std::optional<ServiceRecord>();
  // Passes the table's spelling of the name, not the caller's, so a record written back lands on
  // the same entry.
  auto service = Decode(documents, found.key(), *found);
  if (!service) return Fail(service.error());
  return std::optional<ServiceRecord>(*std::move(service));
}

Result<std::vector<ServiceRecord>> ListServices(Documents& documents) {
  auto table = documents.Read(kServicesDocument);
  if (!table) return Fail(table.error());
  std::vector<ServiceRecord> services;
  for (auto it = (*table)->begin(); it != (*table)->end(); ++it) {
    auto service = Decode(documents, it.key(), *it);
    // One entry that cannot be decoded fails the whole listing; no partial list is returned.
    if (!service) return Fail(service.error());
    services.push_back(*std::move(service));
  }
  return services;
}

Result<> PutService(Documents& documents, const ServiceRecord& service) {
  auto existing = FindService(documents, service.name);
  if (!existing) return Fail(existing.error());
  // Write looks the name up exactly, so putting "AGENT" over a stored "Agent" would add a second
  // entry without this swap. Everything else, the failure switches included, comes from the
  // caller's record.
  ServiceRecord record = service;
  if (*existing) record.name = (*existing)->name;  // the name keeps its first case
  return Write(documents, record);
}

Result<> UpdateService(Documents& documents, std::string_view name,
                       const std::function<void(ServiceRecord&)>& change) {
  auto existing = FindService(documents, name);
  if (!existing) return Fail(existing.error());
  if (!*existing) return Fail(platform::MakeSystemError(platform::kErrorServiceDoesNotExist));
  // The callback edits a decoded copy that is stored afterwards. It must leave the name alone:
  // Write files the record under that name, so a new one would add an entry and leave the old one
  // in place.
  change(**existing);
  return Write(documents, **existing);
}

Result<bool> DeleteService(Documents& documents, std::string_view name) {
  auto table = documents.Change(kServicesDocument);
  if (!table) return Fail(table.error());
  // The entry is not decoded, so a service with an unrecognised state can still be deleted.
  const auto found = FindFolded(**table, name);
  if (found == (*table)->end()) return false;
  // A copy: the entry is erased next.
  const std::string stored = found.key();  // NOLINT(performance-unnecessary-copy-initialization)
  (*table)->erase(found);
  // Takes the key's values and subkeys along. Whether the key existed is ignored, since the
  // service entry alone decides the result.
  auto removed = DeleteKey(documents, ServiceKey(stored));
  if (!removed) return Fail(removed.error());
  return true;
}

Result<> StartService(Documents& documents, std::string_view name) {
  auto service = FindService(documents, name);
  if (!service) return Fail(service.error());
  if (!*service) return Fail(platform::MakeSystemError(platform::kErrorServiceDoesNotExist));
  // Only a stopped service gets past this switch. It runs before the start_fails test, so a
  // running service with that switch set answers 1056 (already running), not 1053 (timeout).
  switch ((*service)->state) {
    case ServiceState::kStopped:
      break;
    case ServiceState::kStopPending:
      return Fail(platform::MakeSystemError(platform::kErrorServiceCannotAcceptControl));
    default:  // running, paused or on the way there
      return Fail(platform::MakeSystemError(platform::kErrorServiceAlreadyRunning));
  }
  // The refused start leaves the service recorded as stopped, so a later start is refused in the
  // same way until the switch is cleared.
  if ((*service)->start_fails) {
    return Fail(platform::MakeSystemError(platform::kErrorServiceRequestTimeout));
  }
  (*service)->state = ServiceState::kRunning;
  return Write(documents, **service);
}

Result<> StopService(Documents& documents, std::string_view name) {
  auto service = FindService(documents, name);
  if (!service) return Fail(service.error());
  if (!*service) return Fail(platform::MakeSystemError(platform::kErrorServiceDoesNotExist));
  // With stop_hangs a running service becomes stop-pending and the call still succeeds. The next
  // stop then falls to the default case and gets 1061, as does a start, so only PutService or
  // UpdateService can move it on.
  switch ((*service)->state) {
    case ServiceState::kRunning:
    case ServiceState::kPaused:
      break;
    case ServiceState::kStopped:
      return Fail(platform::MakeSystemError(platform::kErrorServiceNotActive));
    default:  // a pending state accepts no control
      return Fail(platform::MakeSystemError(platform::kErrorServiceCannotAcceptControl));
  }
  (*service)->state = (*service)->stop_hangs ? ServiceState::kStopPending : ServiceState::kStopped;
  return Write(documents, **service);
}

}  // namespace fendrel::standin
