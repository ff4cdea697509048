// Digests through the Windows cryptography (BCrypt).

#include <array>
#include <vector>

#include "base/text/hex.hpp"
#include "platform/crypto/bcrypt_support.hpp"
#include "platform/crypto/digest.hpp"

namespace fendrel::crypto {

// Members are destroyed after the destructor's body, so the hash handle is gone before `object`,
// the memory it works in, is released. The hash goes before the algorithm provider that made it.
struct Digest::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, owned here
  DWORD length = 0;
  bool finished = false;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {

LPCWSTR AlgorithmName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMD5:
      return BCRYPT_MD5_ALGORITHM;
    case DigestKind::kSHA1:
      return BCRYPT_SHA1_ALGORITHM;
    case DigestKind::kSHA256:
      return BCRYPT_SHA256_ALGORITHM;
  }
  return nullptr;
}

using bcrypt::Succeeded;

}  // namespace

// The special members are defined here because State is complete only from this file on, and
// unique_ptr needs the full type to delete it.
Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::Start(DigestKind kind) {
  auto state = std::make_unique<State>();
  DWORD object_size = 0;
  DWORD written = 0;
  const LPCWSTR name = AlgorithmName(kind);
  // The order matters: both properties are read from the provider opened first. An early return
  // leaves `state` to close whatever was opened.
  if (name == nullptr ||
      !Succeeded(BCryptOpenAlgorithmProvider(&state->algorithm, name, nullptr, 0)) ||
      !Succeeded(BCryptGetProperty(state->algorithm, BCRYPT_OBJECT_LENGTH,
                                   reinterpret_cast<PUCHAR>(&object_size), sizeof object_size,
                                   &written, 0)) ||
      !Succeeded(BCryptGetProperty(state->algorithm, BCRYPT_HASH_LENGTH,
                                   reinterpret_cast<PUCHAR>(&state->length), sizeof state->length,
                                   &written, 0))) {
    return Fail(MakeError("digest: cannot start"));
  }
  // BCrypt keeps using this buffer until the hash is destroyed, so it must not be resized again.
  // Moving the Digest moves only the pointer to State, and the buffer stays where it is.
  state->object.resize(object_size);
  if (!Succeeded(BCryptCreateHash(state->algorithm, &state->hash, state->object.data(), object_size,
                                  nullptr, 0, 0))) {
    return Fail(MakeError("digest: cannot start"));
  }
  return Digest(std::move(state));
}

Result<> Digest::Update(std::string_view bytes) {
  if (!state_ || state_->finished) return Fail(MakeError("digest: already finished"));
  // BCryptHashData takes at most 4 GiB a call.
  while (!bytes.empty()) {
    // Pieces of at most 1 GiB fit a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input makes
    // no call and succeeds.
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!Succeeded(BCryptHashData(state_->hash, data, piece, 0))) {
      return Fail(MakeError("digest: update failed"));
    }
    bytes.remove_prefix(piece);
  }
  return {};
}

Result<std::string> Digest::FinishHex() {
  if (!state_ || state_->finished) return Fail(MakeError("digest: already finished"));
  state_->finished = true;
  std::array<UCHAR, 64> digest{};
  // The length the provider reported is checked against the buffer before anything is written;
  // SHA-256 uses 32 of the 64 bytes and gives 64 characters.
  if (state_->length > digest.size() ||
      !Succeeded(BCryptFinishHash(state_->hash, digest.data(), state_->length, 0))) {
    return Fail(MakeError("digest: final step failed"));
  }
  return text::HexLower(std::span(digest.data(), state_->length));
}

}  // namespace fendrel::crypto
