#pragma once

// Failures reported by the operating system, as the system numbers and words
// them. Callers compare the number (a missing registry value, a service that is
// not installed); the text is what a log line shows.

#include <cstdint>
#include <string>

#include "base/error/error.hpp"

namespace fendrel::platform {

// Windows system error numbers the plug-in and the stand-in machine use.
enum SystemErrorCode : std::uint32_t {
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorSharingViolation = 32,
  kErrorInvalidParameter = 87,
  kErrorBadExeFormat = 193,
  kErrorAlreadyExists = 183,
  kErrorServiceRequestTimeout = 1053,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptControl = 1061,
  kErrorServiceNotActive = 1062,
  kErrorUnsupportedType = 1630,
};

class SystemError : public Error::Value {
 public:
  SystemError(std::uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::uint32_t code() const { return code_; }
  std::string Text() const override { return text_; }

 private:
  std::uint32_t code_;
  std::string text_;
};

// An error with the system's own text for `code`.
Error MakeSystemError(std::uint32_t code);

// Whether `error` (or what it wraps) is the system error `code`.
bool IsSystemError(const Error& error, std::uint32_t code);

}  // namespace fendrel::platform
