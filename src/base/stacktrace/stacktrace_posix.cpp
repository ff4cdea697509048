#include "base/stacktrace/stacktrace.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace fendrel::stacktrace {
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

  std::vector<StackFrame> Resolve(std::uintptr_t returnAddress) {
    std::lock_guard lock(mutex_);
    std::vector<StackFrame> frames;
    Dwfl_Module* module = nullptr;
    // A return address points after the call; step back into the call instruction.
    const Dwarf_Addr pc = returnAddress - 1;
    if (dwfl_ != nullptr && returnAddress != 0) module = dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr) return {StackFrame{}};

    StackFrame position;  // where the innermost call stands
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int lineNumber = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
        position.file = file;
        position.line = lineNumber;
      }
    }
    ExpandInlined(module, pc, position, frames);
    // The function that holds the code: the symbol table names it best.
    const char* symbol = dwfl_module_addrname(module, pc);
    position.function = symbol != nullptr ? Demangle(symbol) : std::string();
    frames.push_back(std::move(position));
    return frames;
  }

 private:
  // Adds a frame for each function inlined at `pc`, innermost first, and leaves
  // in `position` the place in the holding function where the outermost was inlined.
  static void ExpandInlined(Dwfl_Module* module, Dwarf_Addr pc, StackFrame& position,
                            std::vector<StackFrame>& frames) {
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, pc, &bias);
    if (unit == nullptr) return;
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes(unit, pc - bias, &scopes);
    int innermost = 0;
    while (innermost < count && dwarf_tag(&scopes[innermost]) != DW_TAG_inlined_subroutine) {
      ++innermost;
    }
    // The scopes of the address stop at the innermost inlined call; the chain
    // of calls it was inlined into is the chain of that call's own parents.
    Dwarf_Die* chain = nullptr;
    const int length = innermost < count ? dwarf_getscopes_die(&scopes[innermost], &chain) : 0;
    std::free(scopes);  // NOLINT(cppcoreguidelines-no-malloc): libdw allocates with malloc
    Dwarf_Files* files = nullptr;
    std::size_t fileCount = 0;
    if (dwarf_getsrcfiles(unit, &files, &fileCount) != 0) files = nullptr;
    for (int i = 0; i < length && dwarf_tag(&chain[i]) != DW_TAG_subprogram; ++i) {
      Dwarf_Die* scope = &chain[i];
      if (dwarf_tag(scope) != DW_TAG_inlined_subroutine) continue;
      position.function = NameOf(scope);
      frames.push_back(position);
      position = {};
      Dwarf_Attribute attribute;
      Dwarf_Word value = 0;
      if (dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attribute), &value) == 0) {
        position.line = static_cast<int>(value);
      }
      if (files != nullptr &&
          dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attribute), &value) == 0) {
        if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr)) position.file = file;
      }
    }
    std::free(chain);  // NOLINT(cppcoreguidelines-no-malloc): libdw allocates with malloc
  }

  // The qualified name of an inlined function: its linkage name when it has one,
  // otherwise its name under the namespaces and classes that declare it.
  static std::string NameOf(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (const char* mangled = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute))) {
        return Demangle(mangled);
      }
    }
    Dwarf_Die declaration = *die;
    for (int hops = 0; hops < 4; ++hops) {
      Dwarf_Die target;
      Dwarf_Attribute* link = dwarf_attr(&declaration, DW_AT_abstract_origin, &attribute);
      if (link == nullptr) link = dwarf_attr(&declaration, DW_AT_specification, &attribute);
      if (link == nullptr || dwarf_formref_die(link, &target) == nullptr) break;
      declaration = target;
    }
    const char* plain = dwarf_diename(&declaration);
    if (plain == nullptr) return {};
    std::string name = plain;
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes_die(&declaration, &scopes);
    for (int i = 1; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
          tag == DW_TAG_union_type) {
        const char* scope = dwarf_diename(&scopes[i]);
        name = std::string(scope != nullptr ? scope : "(anonymous namespace)") + "::" + name;
      }
    }
    std::free(scopes);  // NOLINT(cppcoreguidelines-no-malloc): libdw allocates with malloc
    return name;
  }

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

std::vector<StackFrame> ResolveFrames(std::uintptr_t returnAddress) {
  return ProcessSymbols().Resolve(returnAddress);
}

}  // namespace fendrel::stacktrace
