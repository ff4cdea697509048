#pragma once

// A stream reports a failed transfer only as a state bit. A stream buffer that
// talks to the system keeps the system's error, so the reader of a stream over
// it can say what failed.

#include <ios>
#include <optional>
#include <streambuf>

#include "base/error/error.hpp"

namespace fendrel {

class ErrorKeepingStreamBuffer : public std::streambuf {
 public:
  const std::optional<Error>& LastError() const { return error_; }

 protected:
  std::optional<Error> error_;
};

// The error behind the last failure of `stream`, when its buffer kept one.
inline std::optional<Error> StreamError(const std::ios& stream) {
  const auto* buffer = dynamic_cast<const ErrorKeepingStreamBuffer*>(stream.rdbuf());
  if (buffer == nullptr) return std::nullopt;
  return buffer->LastError();
}

}  // namespace fendrel
