// On the stand-in machine every fixed wait is recorded and stretched or shrunk
// by its wait scale (0: no wait at all). A pause after starting a program is
// there to give it time for its work; so that a shrunk pause still does, a
// wait also lasts until the programs started without waiting have ended, at
// most the full pause asked for.

#include <thread>

#include "platform/sleep_wait.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::platform {

namespace {

// The machine's wait scale; a machine that cannot be read waits as asked.
double WaitScale(const Result<standin::Machine>& machine) {
  return machine ? standin::ReadWaitScale(*machine).value_or(1.0) : 1.0;
}

}  // namespace

bool WithinBound(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds bound) {
  if (elapsed >= bound) return false;
  const double scale = WaitScale(standin::Machine::FromEnvironment());
  const std::chrono::duration<double, std::milli> scaled(static_cast<double>(bound.count()) *
                                                         scale);
  return elapsed < scaled || AnyStartedProgramRunning();
}

void WaitFor(std::chrono::milliseconds duration) {
  auto machine = standin::Machine::FromEnvironment();
  if (machine) (void)machine->RecordWait(duration);
  const double scale = WaitScale(machine);
  const auto start = std::chrono::steady_clock::now();
  AwaitStartedPrograms(duration);
  if (scale <= 0) return;
  const auto scaled =
      std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale);
  const auto rest = scaled - (std::chrono::steady_clock::now() - start);
  if (rest.count() > 0) std::this_thread::sleep_for(rest);
}

}  // namespace fendrel::platform
