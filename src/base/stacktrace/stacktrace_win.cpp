// Call stacks on Windows: the return addresses only. The build carries no
// symbols the system can read, so frames name no function or line.

#include <windows.h>

#include <vector>

#include "base/stacktrace/stacktrace.hpp"

namespace fendrel::stacktrace {

std::vector<std::uintptr_t> CaptureStack(int skip, int max) {
  if (max <= 0) return {};
  std::vector<void*> frames(static_cast<std::size_t>(max));
  const USHORT count = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(max),
                                             frames.data(), nullptr);
  std::vector<std::uintptr_t> addresses;
  for (USHORT i = 0; i < count; ++i) {
    addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return addresses;
}

std::vector<StackFrame> ResolveFrames(std::uintptr_t) {
  return {StackFrame{}};
}

}  // namespace fendrel::stacktrace
