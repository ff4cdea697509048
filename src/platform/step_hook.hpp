#pragma once

// Named steps of the plug-in's long sequences, for fault injection. On the
// stand-in machine, reaching the step its kill-at setting names ends the
// process at once (SIGKILL), as a crash or a power cut would, or, set as
// "throw:STEP", throws std::runtime_error there, as a fault inside the step
// would; the product build compiles the hook to nothing.

#include <string_view>

namespace fendrel::platform {

#ifdef _WIN32
inline void ReachedStep(std::string_view) {}
#else
void ReachedStep(std::string_view step);
#endif

}  // namespace fendrel::platform
