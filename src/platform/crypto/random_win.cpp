// Random bytes from the system's preferred generator (BCrypt).

#include <climits>

#include "platform/crypto/bcrypt_support.hpp"
#include "platform/crypto/random.hpp"

namespace fendrel::crypto {

Result<std::string> RandomBytes(std::size_t count) {
  // BCryptGenRandom counts in ULONG, 32 bits on Windows, so a larger count would be cut by the
  // cast.
  if (count > ULONG_MAX) return Fail(MakeError("random: {} bytes are too many at once", count));
  std::string bytes(count, '\0');
  // Zero bytes need no call. The flag goes with a null algorithm handle.
  if (count > 0 && !bcrypt::Succeeded(BCryptGenRandom(
                       nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail(MakeError("random: the generator gave no bytes"));
  }
  return bytes;
}

}  // namespace fendrel::crypto
