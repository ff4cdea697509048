#pragma once

// The process's standard input and output as the host uses them: bytes read in
// blocks as they arrive and written whole, with the system's own words when a
// transfer fails.

#include <chrono>
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/error/stream_error.hpp"

namespace fendrel::platform {

// Called first thing in `main`. Standard input and output carry bytes as they
// are (on Windows no "\r" is added before or taken from before "\n"). A write
// to an output nobody reads any more fails as a write instead of ending the
// process (on POSIX, SIGPIPE is ignored). On POSIX, any of descriptors 0, 1
// and 2 that the caller left closed is given the null device, opened for
// reading only: a file opened later cannot take its number, so the log never
// receives the response, and a closed output stays a failed write.
void PrepareStandardStreams();

using InputDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Up to `size` bytes of standard input, waiting until at least one has arrived
// (also when the input is a non-blocking pipe); 0 at its end. With a deadline,
// a wait still going on then fails with "read standard input: timed out" (a
// pipe or a terminal; a file never waits).
Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size,
                                      InputDeadline deadline = std::nullopt);

// From now on the process-wide standard input waits no longer than `limit` in
// all (not positive: for ever): a writer that never finishes cannot keep the
// process waiting.
void LimitStandardInput(std::chrono::milliseconds limit);

// Writes all of `bytes` to standard output, waiting while a non-blocking pipe
// is full.
Result<> WriteStandardOutput(std::string_view bytes);

// Flushes and closes the process's standard output: its reader sees the end.
void CloseStandardOutput();

// Standard input, read in blocks of 64 KiB.
class StandardInputBuffer final : public ErrorKeepingStreamBuffer {
 public:
  StandardInputBuffer();
  // Every later read fails once it would wait past `deadline`.
  void SetDeadline(InputDeadline deadline) { deadline_ = deadline; }

 protected:
  int_type underflow() override;

 private:
  std::vector<char> buffer_;
  InputDeadline deadline_;
};

// Standard output, unbuffered: every write goes to the system whole.
class StandardOutputBuffer final : public ErrorKeepingStreamBuffer {
 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
};

// The process-wide streams over the buffers above.
std::istream& StandardInput();
std::ostream& StandardOutput();

}  // namespace fendrel::platform
