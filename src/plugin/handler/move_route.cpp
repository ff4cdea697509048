/*
 * Turns a move request into one notification: moveAgent takes the destination from the body
 * through getSiteFromTaskInput, bounds its length and hands it to the manager's UpdateSiteID,
 * whose result picks the success or the failure answer. The move-site record lives in the optional
 * that HandlerState points to; LoadedMoveSite fills it from disk when it is empty, and moveAgent
 * logs it before and after the move so that both states can be compared.
 */
#include "plugin/handler/move_route.hpp"

#include "platform/paths.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/config/config.hpp"
#include "plugin/handler/notification.hpp"
#include "plugin/handler/request_input.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::handler {
namespace {

// Counted in bytes, as std::string::size gives it: an id of 256 bytes is accepted, one of 257 is
// refused.
constexpr std::size_t kLongestSiteID = 256;

void LogRecord(logger::Log& log, std::string_view txn, const model::MoveSiteConfig* record) {
  if (record == nullptr) {
    log.Info(txn, "Move site config IsMoveSiteInitiated: <nil> and MoveToSite: <nil>");
    return;
  }
  log.Info(txn, "Move site config IsMoveSiteInitiated: {} and MoveToSite: {}",
           record->IsMoveSiteInitiated, record->MoveToSite);
}

}  // namespace

// The pointer leads into the shared optional, so it holds good only while that record stays in
// place. moveAgent therefore asks again after UpdateSiteID instead of keeping the first pointer.
model::MoveSiteConfig* LoadedMoveSite(const HandlerState& state, std::string_view txn) {
  auto& record = *state.moveSiteConfig;
  // A record already in memory is returned without touching the disk. That none was found is not
  // remembered, so a later call looks for the file again.
  if (!record.has_value()) {
    if (auto talvora = utils::TalvoraInstallationDir()) {
      const std::string path = brevikmanager::MoveSiteFilePath(*talvora);
      auto host = platform::HostPath(path);
      if (!host) return nullptr;
      // No file is the usual case: no move was ever asked for.
      if (auto read = config::ReadMoveSiteInto(record, platform::PathText(*host));
          !read && utils::exists(path)) {
        state.log->Error(txn, "moveAgent",
                         "Failed to read move site file {}: {}; no move is taken as pending", path,
                         read.error());
      }
    }
  }
  return record ? &*record : nullptr;
}

// An empty result can mean an empty body, a failed decode or a record whose dest_site_id is empty;
// the log tells these apart, the return value does not.
std::string getSiteFromTaskInput(logger::Log& log, std::string_view txn,
                                 const protocol::Request& request) {
  if (request.Body.empty()) {
    log.Error(txn, "", "request data was balnk");
    return {};
  }
  TaskInput input;
  if (auto decoded = decodeFromBase64(input, request.Body); !decoded) {
    log.Error(txn, "decodeerror", "error {}", decoded.error());
    return {};
  }
  // An oversized id is logged by its length, so the request cannot flood the log with it;
  // moveAgent refuses it right afterwards.
  if (input.dest_site_id.size() > kLongestSiteID) {
    log.Info(txn, "Site id from task input: {} bytes long", input.dest_site_id.size());
  } else {
    log.Info(txn, "Site id from task input: {}", input.dest_site_id);
  }
  return input.dest_site_id;
}

protocol::HandleResult moveAgent(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  auto& log = *state.log;
  const std::string site = getSiteFromTaskInput(log, txn, request);
  // No site has an id this long; recorded, it could never be read back.
  if (site.size() > kLongestSiteID) {
    const Error error = MakeError(texts::kSiteIDTooLong, kLongestSiteID);
    log.Error(txn, "moveAgent", "{}", error);
    return RouteAnswer(txn, kActionMoveAgent, kStatusFailure, error.Text(), error);
  }
  log.Info(txn, "Move agent to site {} started", site);
  LogRecord(log, txn, LoadedMoveSite(state, txn));
  // This route reads no proxy setting, so the manager gets null, which its interface allows.
  auto moved = state.mgr->UpdateSiteID(txn, endpoint, site, nullptr);
  if (!moved) {
    log.Error(txn, "moveAgent", "Failed to move agent with error: {}", moved.error());
    // The cause is passed twice: once as the error being wrapped, once to fill the placeholder in
    // the text. The same text then serves as the notification's description.
    const Error error = WrapError(moved.error(), texts::kMoveFailed, moved.error());
    return RouteAnswer(txn, kActionMoveAgent, kStatusFailure, error.Text(), error);
  }
  LogRecord(log, txn, LoadedMoveSite(state, txn));
  log.Info(txn, "Agent moved to site {}", site);
  return RouteAnswer(txn, kActionMoveAgent, kStatusSuccess, fmt::format(texts::kMoved, site),
                     std::nullopt);
}

}  // namespace fendrel::handler
