/*
 * Turns the JSON form of a digest kind into a Type, and a Type into a service that hashes a stream
 * piece by piece. Validate runs Calculate and compares texts, so both consume the stream from its
 * current position; a caller that needs the content again has to rewind it. The digesting services
 * differ only in the kind and leniency fixed at construction, and each calculation starts a new
 * digest.
 */
#include "common/checksum/checksum.hpp"

#include "base/text/ascii.hpp"
#include "common/logger/logger.hpp"
#include "platform/crypto/digest.hpp"

namespace fendrel::checksum {

// The value holds the quotes as well, because it is compared with raw JSON text.
const Type NONE{1, "NONE", "\"NONE\""};
const Type MD5{2, "MD5", "\"MD5\""};
const Type SHA1{3, "SHA1", "\"SHA1\""};
const Type SHA256{4, "SHA256", "\"SHA256\""};

namespace {

constexpr std::size_t kReadSize = 32 * 1024;

// Feeds the whole stream through a digest of `kind`.
Result<std::string> DigestOf(std::istream& stream, crypto::DigestKind kind) {
  auto digest = crypto::Digest::Start(kind);
  if (!digest) return Fail(digest.error());
  std::string buffer(kReadSize, '\0');
  // A short read sets the end and fail flags together, so the last piece is still digested before
  // the loop ends, and only bad() means a read error. A stream of 70000 bytes comes in pieces of
  // 32768, 32768 and 4464.
  while (stream) {
    stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (stream.bad()) return Fail(MakeError("read error: the stream failed"));
    const auto count = static_cast<std::size_t>(stream.gcount());
    if (auto updated = digest->Update({buffer.data(), count}); !updated) {
      return Fail(updated.error());
    }
  }
  return digest->FinishHex();
}

// The services that digest the stream; MD5 forgives blanks around the
// expected text (digest files often end in a line break), the others do not.
class DigestService : public Service {
 public:
  DigestService(crypto::DigestKind kind, bool lenient) : kind_(kind), lenient_(lenient) {}

  Result<std::string> Calculate(std::istream& stream) const override {
    return DigestOf(stream, kind_);
  }

  Result<bool> Validate(std::istream& stream, std::string_view expected) const override {
    auto computed = Calculate(stream);
    if (!computed) {
      return Fail(WrapError(computed.error(),
                            "Checksum cannot be Calculated from downloaded component, Err : {}",
                            computed.error()));
    }
    // Letter case is ignored in both branches. In the strict one, a line break after the expected
    // digest is enough for a mismatch.
    if (lenient_) {
      if (text::AsciiUpper(text::Trim(*computed)) == text::AsciiUpper(text::Trim(expected)))
        return true;
      return Fail(MakeError("Checksum validation failed"));
    }
    if (text::AsciiUpper(*computed) == text::AsciiUpper(expected)) return true;
    logger::Get()->Trace(
        "", "Invalid CheckSum :- Calculated checksum : {} & downloaded file checksum : {}",
        *computed, expected);
    return Fail(MakeError("ErrChecksumInvalid"));
  }

 private:
  crypto::DigestKind kind_;
  bool lenient_;
};

class md5Impl final : public DigestService {
 public:
  md5Impl() : DigestService(crypto::DigestKind::kMD5, true) {}
};

class sha1Impl final : public DigestService {
 public:
  sha1Impl() : DigestService(crypto::DigestKind::kSHA1, false) {}
};

class sha256Impl final : public DigestService {
 public:
  sha256Impl() : DigestService(crypto::DigestKind::kSHA256, false) {}
};

// The kind NONE: nothing is read and everything matches.
class none final : public Service {
 public:
  Result<std::string> Calculate(std::istream&) const override { return std::string(); }
  Result<bool> Validate(std::istream&, std::string_view) const override { return true; }
};

}  // namespace

std::string ToJSON(const Type& type) {
  return type.value;
}

Type TypeFromJSON(std::string_view raw) {
  // The quotes are part of the comparison: "md5" in quotes gives MD5, while the bare word gives
  // NONE.
  const std::string form = text::AsciiUpper(text::Trim(raw));
  for (const Type* type : {&MD5, &SHA1, &SHA256}) {
    if (form == type->value) return *type;
  }
  return NONE;
}

Result<std::shared_ptr<const Service>> GetService(const Type& type) {
  // Equality covers order, Name and value together. A default-constructed Type shares its order
  // with NONE but has empty texts, so it matches no kind and ends in the error.
  if (type == MD5) return std::make_shared<md5Impl>();
  if (type == SHA1) return std::make_shared<sha1Impl>();
  if (type == SHA256) return std::make_shared<sha256Impl>();
  if (type == NONE) return std::make_shared<none>();
  return Fail(MakeError("ErrUnsupportedChecksumType"));
}

}  // namespace fendrel::checksum
