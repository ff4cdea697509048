// On the stand-in machine every fixed wait is recorded and stretched or shrunk
// by its wait scale (0: no wait at all). A pause after starting a program is
// there to give it time for its work; so that a shrunk pause still does, a
// wait also lasts until the programs started without waiting have ended, at
// most the full pause asked for.

#include <thread>

#include "platform/sleep_wait.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration) {
  auto machine = standin::Machine::FromEnvironment();
  // A machine that cannot be read waits as asked.
  double scale = 1.0;
  if (machine) {
    (void)machine->RecordWait(duration);
    scale = standin::ReadWaitScale(*machine).value_or(1.0);
  }
  const auto start = std::chrono::steady_clock::now();
  AwaitStartedPrograms(duration);
  if (scale <= 0) return;
  const auto scaled =
      std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale);
  const auto rest = scaled - (std::chrono::steady_clock::now() - start);
  if (rest.count() > 0) std::this_thread::sleep_for(rest);
}

}  // namespace fendrel::platform
