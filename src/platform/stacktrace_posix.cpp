#include "platform/stacktrace.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace fendrel::platform {
namespace {

// One symbol session for the whole process: building it reads every loaded
// module's headers, so it is done once, on the first resolution.
class Symbols {
 public:
  Symbols() {
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr)) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  Symbols(const Symbols&) = delete;
  Symbols& operator=(const Symbols&) = delete;
  ~Symbols() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }

  StackFrame Resolve(std::uintptr_t returnAddress) {
    StackFrame frame;
    std::lock_guard lock(mutex_);
    if (dwfl_ == nullptr || returnAddress == 0) return frame;
    // A return address points after the call; step back into the call instruction.
    const Dwarf_Addr pc = returnAddress - 1;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr) return frame;
    if (const char* symbol = dwfl_module_addrname(module, pc)) frame.function = Demangle(symbol);
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int lineNumber = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
        frame.file = file;
        frame.line = lineNumber;
      }
    }
    return frame;
  }

 private:
  static std::string Demangle(const char* symbol) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled) return symbol;
    return WithoutParameters(demangled.get());
  }

  // "ns::f(int, char const*) const" -> "ns::f": drop the outermost trailing
  // parameter list (and qualifiers after it) by matching parentheses from the end.
  static std::string WithoutParameters(std::string name) {
    const auto close = name.rfind(')');
    if (close == std::string::npos) return name;
    int depth = 0;
    for (auto i = close + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        if (i > 0) name.resize(i);
        return name;
      }
    }
    return name;
  }

  std::mutex mutex_;
  Dwfl* dwfl_ = nullptr;
};

Symbols& ProcessSymbols() {
  static Symbols symbols;
  return symbols;
}

}  // namespace

[[gnu::noinline]] std::vector<std::uintptr_t> CaptureStack(int skip, int max) {
  constexpr int kLimit = 160;
  void* addresses[kLimit];
  const int count = backtrace(addresses, kLimit);
  // Start at our caller's frame, found by our own return address: how many
  // frames backtrace() itself reports differs (a sanitizer may add one).
  void* const caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < count && i < 4; ++i) {
    if (addresses[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<std::uintptr_t> result;
  for (int i = first + skip; i < count && static_cast<int>(result.size()) < max; ++i) {
    result.push_back(reinterpret_cast<std::uintptr_t>(addresses[i]));
  }
  return result;
}

StackFrame ResolveFrame(std::uintptr_t returnAddress) {
  return ProcessSymbols().Resolve(returnAddress);
}

}  // namespace fendrel::platform
