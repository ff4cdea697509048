#pragma once

// The waits that give the legacy agent's programs and services time: fixed
// pauses, or, with the setting WaitUntilReady, waits for what each pause is
// there for that never last longer than the pause.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/logger/logger.hpp"

namespace fendrel::brevikmanager {

// The setting WaitUntilReady of the process's configuration.
bool WaitsUntilReady();

// Pauses for `bound`; with WaitUntilReady only until `ready` holds. The debug
// line names the wait by `what` and says how it ended ("ready after 0.4 s",
// "not ready after 15 s").
void PauseUntil(logger::Log& log, std::string_view txn, std::string_view what,
                std::chrono::milliseconds bound, const std::function<bool()>& ready);

// The pause before each service of a stop or start pass; none with
// WaitUntilReady, where the stop is awaited and the start is checked.
void ServicePassPause(std::chrono::milliseconds bound);

// What the waits look for, through the platform's own calls.
bool ServiceExists(std::string_view name);
// Running, or not installed at all (then no wait changes what a check finds).
bool ServiceRunningOrAbsent(std::string_view name);
bool AnyProcessRunning(std::span<const std::string> names);
// A RegID under the agent's key (32-bit view).
bool RegIdPresent();

}  // namespace fendrel::brevikmanager
