#pragma once

// Bytes from the system's source of cryptographic randomness: OpenSSL's
// generator here, the system's preferred one on Windows. For ids nobody may
// guess or repeat, such as the mark an update leaves in the folders it makes.

#include <cstddef>
#include <string>

#include "base/error/error.hpp"

namespace fendrel::crypto {

// `count` random bytes; an error when the source cannot give them (never
// bytes of a weaker source in their place).
Result<std::string> RandomBytes(std::size_t count);

}  // namespace fendrel::crypto
