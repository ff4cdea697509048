/*
 * Fills a string from OpenSSL's generator, or returns an error and no bytes.
 */
#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/random.hpp"

namespace fendrel::crypto {

Result<std::string> RandomBytes(std::size_t count) {
  // RAND_bytes takes an int, which the cast below must not cut.
  if (count > INT_MAX) return Fail(MakeError("random: {} bytes are too many at once", count));
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Fail(MakeError("random: the generator gave no bytes"));
  }
  return bytes;
}

}  // namespace fendrel::crypto
