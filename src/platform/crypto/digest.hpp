#pragma once

// Message digests computed piece by piece, as lower-case hexadecimal text.
// One header for every build: OpenSSL's libcrypto here, the system's
// cryptography on Windows.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::crypto {

enum class DigestKind { kMD5, kSHA1, kSHA256 };

class Digest {
 public:
  static Result<Digest> Start(DigestKind kind);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  Result<> Update(std::string_view bytes);
  // The digest of everything given, two hexadecimal characters a byte; the
  // digest cannot be updated afterwards.
  Result<std::string> FinishHex();

  struct State;

 private:
  explicit Digest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace fendrel::crypto
