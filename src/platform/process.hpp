#pragma once

// Processes: the list of running programs, and running a program from an
// argument vector: waited for, started and watched until it ends, or left to
// run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // The executable's file name, such as "PEXOKill.exe".
  std::string executable;
};

// A snapshot of the running processes (on a stand-in machine: the processes
// started with its FENDREL_MACHINE).
Result<std::vector<ProcessEntry>> ListProcesses();

// What a waited-for program left: its exit status, and its standard output
// when it was asked for.
struct ProgramResult {
  int exit_code = 0;
  std::string output;
};

// The first element is the program: a path (Windows form) or a bare name found
// through PATH; the others are its arguments, each passed as one argument. The
// program's standard input, output and error are the null device unless the
// output is captured, and it inherits no open file of this process.
//
// Runs the program and waits for it to end, at most `limit` when one is given:
// a program still running then is ended (with the programs it started, where
// the system groups them) and the run fails with a ProgramTimedOut. Otherwise
// an error only when it could not be started; a non-zero exit status is in
// the result. Where the system lets it, neither the program nor what it
// starts outlives this process, however this process ends; on the stand-in
// machine what it left running ends as soon as the wait is over.
inline constexpr std::chrono::milliseconds kNoTimeLimit{-1};
Result<ProgramResult> RunProgram(const std::vector<std::string>& command, bool capture_output,
                                 std::chrono::milliseconds limit = kNoTimeLimit);

// The error of a program that did not end within its time limit.
Error ProgramTimedOut(std::string_view program, std::chrono::milliseconds limit);
// A program started beside this process, which is not blocked by it.
class StartedProgram {
 public:
  struct State;
  explicit StartedProgram(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Whether it still runs; false once it has ended.
  bool Running() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the program and leaves it running; an error when it could not start.
// It may outlive this process.
Result<StartedProgram> StartProgram(const std::vector<std::string>& command);

// Starts the program beside this process, which watches it (Running) rather
// than blocks on it; an error when it could not start. It ends with this
// process as a waited-for program does (RunProgram): with the programs it
// started, however this process ends. For a program this process waits for
// while it does other work; what it started and left running ends once it
// has ended, on the stand-in machine.
Result<StartedProgram> StartAttachedProgram(const std::vector<std::string>& command);

// The error a caller reports for a program that ended with `exit_code`.
Error ExitStatusError(int exit_code);

// The full path of a program found through PATH, nullopt when none is there.
std::optional<std::string> FindProgram(std::string_view name);

}  // namespace fendrel::platform
