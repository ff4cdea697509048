#pragma once

// Status notifications: every result the plug-in reports to the host, success or
// failure, is one of these records sent as JSON with a fixed set of headers.

#include <optional>
#include <string>
#include <string_view>

#include "common/logger/environment.hpp"
#include "common/protocol/message.hpp"
#include "plugin/handler/answer_texts.hpp"

namespace fendrel::handler {

using Timestamp = logger::Timestamp;

struct SetupInstallNotification {
  std::string CreatedBy;  // left out when empty
  std::string Name;
  std::string Type;
  std::string ProductName;
  std::string Action;        // one of the kAction values
  std::string ActionStatus;  // "success" or "failure"
  std::string StatusDescription;
  std::string LegacyRegID;  // left out when empty
  Timestamp AgentTimestampUTC{};
  std::optional<Timestamp> DCTimestampUTC;  // none: written as the zero time
  std::string CurrentMD5;                   // left out when empty
  std::string OldMD5;                       // left out when empty
};

// Headers as "Name:[value value] ..." for the log, secret values shown as
// "*** (N bytes)".
std::string DescribeHeaders(const protocol::Headers& headers);

// The JSON text of a notification: keys in field order, as the state files are written.
Result<std::string> NotificationJSON(const SetupInstallNotification& notification);

// Fills the fields the plug-in owns (creator, name, type, product, time) and
// builds the 200 response with the notification headers and the JSON body. A
// body that cannot be made is logged and left out.
protocol::Response createStatusResponse(std::string_view transactionID,
                                        SetupInstallNotification notification,
                                        Timestamp now = logger::Now());

// A route's answer: the notification of `action` with its status and
// description (and whatever other caller fields `notification` carries), and
// the error the dispatcher logs.
protocol::HandleResult RouteAnswer(std::string_view txn, std::string_view action,
                                   std::string_view status, std::string description,
                                   std::optional<Error> error,
                                   SetupInstallNotification notification = {});

}  // namespace fendrel::handler
