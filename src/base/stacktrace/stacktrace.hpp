#pragma once

// Call-stack capture and symbolisation. This sits below the error values (which
// record a stack when they are made), so it reports nothing through them.

#include <cstdint>
#include <string>
#include <vector>

namespace fendrel::stacktrace {

struct StackFrame {
  std::string function;  // qualified name without the parameter list; empty when unknown
  std::string file;      // source path; empty when unknown
  int line = 0;          // 0 when unknown
};

// Return addresses of the calling thread, innermost first. The frame of
// CaptureStack itself and `skip` further frames are left out; at most `max` are kept.
std::vector<std::uintptr_t> CaptureStack(int skip, int max);

// The calls a return address stands for, innermost first: the functions the
// compiler inlined at that point, then the function that holds the code. Each
// gives its own source position. Never empty; fields are empty where symbols lack.
std::vector<StackFrame> ResolveFrames(std::uintptr_t returnAddress);

}  // namespace fendrel::stacktrace
