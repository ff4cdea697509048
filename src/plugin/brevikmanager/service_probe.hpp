#pragma once

// Whether the legacy agent runs, asked of its services: up to three attempts
// per service, each after a 5-second wait, logged at information level.

#include <string>
#include <string_view>

#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// True once an attempt finds the service running (or start-pending). A
// service that cannot be opened or queried counts as not running for that
// attempt. The lines read "Unable to find LABEL service ERROR" and "SUBJECT is
// running" / "SUBJECT is not running".
bool ProbeService(logger::Log& log, std::string_view txn, std::string_view name,
                  std::string_view label, std::string_view subject);

// The edition code of the running controller: PEXOYUPACTL gives "YUPA";
// only when it is not found running, PEXOWIRACTL gives "WIRA"; else empty.
std::string ProbeRunningController(logger::Log& log, std::string_view txn);

}  // namespace fendrel::brevikmanager
