// What the process functions say alike on every system.

#include "platform/process.hpp"

namespace fendrel::platform {

Error ExitStatusError(int exit_code) {
  return MakeError("exit status {}", exit_code);
}

Error ProgramTimedOut(std::string_view program, std::chrono::milliseconds limit) {
  return MakeError("{} did not end within {} s and was ended", program,
                   std::chrono::duration<double>(limit).count());
}

}  // namespace fendrel::platform
