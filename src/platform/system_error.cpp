/*
 * Builds and recognises errors that carry a system error number. MakeSystemError pairs the number
 * with a fixed English text or, for a number without one, a generic line; IsSystemError compares
 * only the number, so wording can change without affecting callers.
 */
#include "platform/system_error.hpp"

#include <fmt/format.h>

namespace fendrel::platform {
namespace {

// The system's message texts for the numbers the stand-in machine reports;
// the Windows build asks the system for any number.
const char* KnownText(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    // The %1 stays in the message as it is; nothing here fills it in.
    case kErrorBadExeFormat:
      return "%1 is not a valid Win32 application.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorUnsupportedType:
      return "Data of this type is not supported.";
    // Null tells MakeSystemError to build a text from the number.
    default:
      return nullptr;
  }
}

}  // namespace

// Any number is accepted: 9999, which has no text here, gives "Winapi error #9999."
Error MakeSystemError(std::uint32_t code) {
  const char* text = KnownText(code);
  return Error(std::make_shared<SystemError>(
      code, text != nullptr ? std::string(text) : fmt::format("Winapi error #{}.", code)));
}

bool IsSystemError(const Error& error, std::uint32_t code) {
  // As gives null for an error of another kind, which therefore matches no code.
  const auto* system = error.As<SystemError>();
  return system != nullptr && system->code() == code;
}

}  // namespace fendrel::platform
