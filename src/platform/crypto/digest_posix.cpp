/*
 * Computes a digest with libcrypto's EVP interface and returns it as lower-case hexadecimal. Start
 * picks the algorithm and prepares a context, Update feeds it as often as needed, and FinishHex
 * closes it once. The context and the finished flag live in one heap state that moves with the
 * Digest, so a moved-from object holds none and reports an error.
 */
#include "platform/crypto/digest.hpp"

#include <openssl/evp.h>

#include "base/text/hex.hpp"

namespace fendrel::crypto {

struct Digest::State {
  EVP_MD_CTX* context = nullptr;
  bool finished = false;
  // Freeing null does nothing, so a state whose context could not be made is destroyed the same
  // way.
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMD5:
      return EVP_md5();
    case DigestKind::kSHA1:
      return EVP_sha1();
    case DigestKind::kSHA256:
      return EVP_sha256();
  }
  // Reached only by a value outside the enumerators; Start turns the null into an error.
  return nullptr;
}

}  // namespace

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::Start(DigestKind kind) {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  const EVP_MD* algorithm = Algorithm(kind);
  if (state->context == nullptr || algorithm == nullptr ||
      EVP_DigestInit_ex(state->context, algorithm, nullptr) != 1) {
    return Fail(MakeError("digest: cannot start"));
  }
  return Digest(std::move(state));
}

Result<> Digest::Update(std::string_view bytes) {
  if (!state_ || state_->finished) return Fail(MakeError("digest: already finished"));
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    return Fail(MakeError("digest: update failed"));
  }
  return {};
}

Result<std::string> Digest::FinishHex() {
  if (!state_ || state_->finished) return Fail(MakeError("digest: already finished"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Set before the final step, so a failed one also bars further use.
  state_->finished = true;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
    return Fail(MakeError("digest: final step failed"));
  }
  return text::HexLower(std::span(digest, length));
}

}  // namespace fendrel::crypto
