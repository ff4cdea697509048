// On the stand-in machine every fixed wait is stretched or shrunk by its wait
// scale (0: no wait at all).

#include <thread>

#include "platform/sleep_wait.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::platform {
namespace {

// The stand-in machine's wait scale; a machine that cannot be read waits as asked.
double WaitScale() {
  auto machine = standin::Machine::FromEnvironment();
  if (!machine) return 1.0;
  return standin::ReadWaitScale(*machine).value_or(1.0);
}

}  // namespace

void WaitFor(std::chrono::milliseconds duration) {
  const double scale = WaitScale();
  if (scale <= 0) return;
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale));
}

}  // namespace fendrel::platform
