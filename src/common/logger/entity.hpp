#pragma once

// The records a JSON log line is built from, and the event record callers log
// with LogEvent.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace fendrel::logger::entity {

struct Error {
  std::string ID;
  std::string Message;
  std::string Type;
  std::string StackTrace;
};

struct Event {
  std::chrono::sys_time<std::chrono::nanoseconds> Date{};
  std::string Source;
  std::string LogLevel;
  std::string Message;
  std::string ID;
  std::string Description;
  std::int64_t Duration = 0;
  std::optional<entity::Error> Error;
  nlohmann::json Data = nlohmann::json::object();  // text keys, any values
  std::optional<nlohmann::ordered_json> Audit;     // an object with its own fields
};

struct Host {
  std::string Name;
};

struct Service {
  std::string Name;
  std::string Version;
  std::string Owner;
  std::string BuildNumber;
  std::string CommitSHA;
  std::string BuildVersion;
  std::string Environment;
};

struct Resource {
  std::string ClientID;
  std::string PartnerID;
  std::string CorrelationID;
  std::string RequestID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;
};

struct LogContent {
  entity::Event Event;
  entity::Resource Resource;
};

}  // namespace fendrel::logger::entity
