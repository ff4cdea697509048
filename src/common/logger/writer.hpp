#pragma once

// Byte streams a logger writes its records to.

#include <memory>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::logger {

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Writes all of `bytes` or fails.
  virtual Result<> Write(std::string_view bytes) = 0;
  virtual Result<> Close() = 0;
  // Pushes buffered bytes to the operating system.
  virtual Result<> Sync() { return {}; }
};

// The process's standard output and standard error; closing them does nothing.
std::shared_ptr<WriteCloser> StdoutWriter();
std::shared_ptr<WriteCloser> StderrWriter();
// Drops everything.
std::shared_ptr<WriteCloser> DiscardWriter();
// `stream` with a Close that does nothing, for streams the logger does not own.
std::shared_ptr<WriteCloser> WithoutClose(std::shared_ptr<WriteCloser> stream);

}  // namespace fendrel::logger
