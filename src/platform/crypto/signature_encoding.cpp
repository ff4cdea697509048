// Reading P-256 public keys from PEM and ECDSA signatures from DER: the
// same strict reading for every back end, so that each accepts exactly the
// same keys and signatures.

#include <array>
#include <cstdint>
#include <optional>

#include "base/text/base64.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/signature.hpp"

namespace fendrel::crypto {
namespace {

constexpr std::size_t kCoordinateSize = 32;

// The contents of the DER object IDs that matter here.
constexpr std::string_view kEcPublicKey = "\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view kPrime256v1 = "\x2a\x86\x48\xce\x3d\x03\x01\x07";

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kObjectId = 0x06;

struct Element {
  unsigned char tag = 0;
  std::string_view content;
  std::string_view whole;  // tag, length and content
};

// Reads DER elements one after the other from a text.
class DerReader {
 public:
  explicit DerReader(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  // The next element; nullopt when the text does not hold a whole one in
  // DER's definite, minimal length form.
  std::optional<Element> Next() {
    if (rest_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest_[i]); };
    std::size_t length = byte(1);
    std::size_t header = 2;
    if (length >= 0x80) {
      const std::size_t count = length & 0x7F;
      // Two length bytes cover every size a key or signature can have.
      if (count == 0 || count > 2 || rest_.size() < 2 + count || byte(2) == 0) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | byte(2 + i);
      if (length < 0x80) return std::nullopt;  // the short form was due
      header += count;
    }
    if (rest_.size() - header < length) return std::nullopt;
    Element element{byte(0), rest_.substr(header, length), rest_.substr(0, header + length)};
    rest_.remove_prefix(header + length);
    return element;
  }

  // The next element when it has `tag`.
  std::optional<Element> Next(unsigned char tag) {
    auto element = Next();
    if (!element || element->tag != tag) return std::nullopt;
    return element;
  }

 private:
  std::string_view rest_;
};

// Arithmetic modulo the P-256 prime, enough to tell whether a point lies on
// the curve y^2 = x^3 - 3x + b. Numbers are eight 32-bit limbs, least
// significant first; speed does not matter for a few keys read at start-up.
using U256 = std::array<std::uint32_t, 8>;

constexpr U256 kPrime = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000,
                         0x00000000, 0x00000000, 0x00000001, 0xffffffff};
constexpr U256 kCurveB = {0x27d2604b, 0x3bce3c3e, 0xcc53b0f6, 0x651d06b0,
                          0x769886bc, 0xb3ebbd55, 0xaa3a93e7, 0x5ac635d8};

U256 FromBigEndian(std::string_view bytes) {
  U256 value{};
  for (std::size_t i = 0; i < kCoordinateSize; ++i) {
    const std::size_t fromEnd = kCoordinateSize - 1 - i;
    value[fromEnd / 4] |= std::uint32_t{static_cast<unsigned char>(bytes[i])}
                          << (8 * (fromEnd % 4));
  }
  return value;
}

bool Less(const U256& a, const U256& b) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b, wrapping around 2^256; the borrow out.
std::uint32_t Subtract(U256& a, const U256& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t difference = std::uint64_t{a[i]} - b[i] - borrow;
    a[i] = static_cast<std::uint32_t>(difference);
    borrow = (difference >> 32) & 1;
  }
  return static_cast<std::uint32_t>(borrow);
}

// (a + b) mod p for a, b < p.
U256 AddMod(const U256& a, const U256& b) {
  U256 sum{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    carry += std::uint64_t{a[i]} + b[i];
    sum[i] = static_cast<std::uint32_t>(carry);
    carry >>= 32;
  }
  if (carry != 0 || !Less(sum, kPrime)) (void)Subtract(sum, kPrime);
  return sum;
}

// (a - b) mod p for a, b < p.
U256 SubtractMod(U256 a, const U256& b) {
  if (Subtract(a, b) != 0) {
    U256 wrapped = a;
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
      carry += std::uint64_t{wrapped[i]} + kPrime[i];
      wrapped[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    return wrapped;
  }
  return a;
}

// (a * b) mod p by doubling and adding, for a, b < p.
U256 MultiplyMod(const U256& a, const U256& b) {
  U256 product{};
  for (std::size_t bit = 256; bit-- > 0;) {
    product = AddMod(product, product);
    if (((b[bit / 32] >> (bit % 32)) & 1) != 0) product = AddMod(product, a);
  }
  return product;
}

// Whether X and Y (32 big-endian bytes each) are a point of P-256.
bool OnCurve(std::string_view coordinates) {
  const U256 x = FromBigEndian(coordinates.substr(0, kCoordinateSize));
  const U256 y = FromBigEndian(coordinates.substr(kCoordinateSize));
  if (!Less(x, kPrime) || !Less(y, kPrime)) return false;
  const U256 cube = MultiplyMod(MultiplyMod(x, x), x);
  const U256 threeX = AddMod(AddMod(x, x), x);
  return MultiplyMod(y, y) == AddMod(SubtractMod(cube, threeX), kCurveB);
}

// The DER of the one PEM block of `pem` labelled PUBLIC KEY.
Result<std::string> PemPublicKeyBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return Fail(MakeError("no PEM block (-----BEGIN ...)"));
  const auto labelStart = begin + kBegin.size();
  const auto labelEnd = pem.find(kDashes, labelStart);
  if (labelEnd == std::string_view::npos) return Fail(MakeError("the PEM block's label is cut"));
  const std::string_view label = pem.substr(labelStart, labelEnd - labelStart);
  if (label.ends_with("PRIVATE KEY")) {
    return Fail(MakeError("a private key; give its public key (openssl ec -in KEY -pubout)"));
  }
  if (label != "PUBLIC KEY") {
    return Fail(MakeError("a PEM block \"{}\", not \"PUBLIC KEY\"", label));
  }
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const auto bodyStart = labelEnd + kDashes.size();
  const auto end = pem.find(kEnd, bodyStart);
  if (end == std::string_view::npos) return Fail(MakeError("no \"{}\" line", kEnd));
  if (pem.find(kBegin, end) != std::string_view::npos) {
    return Fail(MakeError("more than one PEM block; give each key on its own"));
  }
  std::string base64;
  for (const char c : pem.substr(bodyStart, end - bodyStart)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
  }
  auto decoded = text::DecodeBase64(base64);
  if (decoded.bad_at) return Fail(MakeError("the PEM block is not Base64"));
  return std::move(decoded.bytes);
}

// The point of a DER subject public key info, when it is a P-256 key.
Result<std::string> P256Point(std::string_view info) {
  DerReader outer(info);
  const auto sequence = outer.Next(kSequence);
  if (!sequence || !outer.AtEnd()) return Fail(MakeError("not a DER subject public key info"));
  DerReader fields(sequence->content);
  const auto algorithm = fields.Next(kSequence);
  const auto bits = fields.Next(kBitString);
  if (!algorithm || !bits || !fields.AtEnd()) {
    return Fail(MakeError("not a DER subject public key info"));
  }
  DerReader ids(algorithm->content);
  const auto kind = ids.Next(kObjectId);
  if (!kind || kind->content != kEcPublicKey) {
    return Fail(MakeError("not an elliptic-curve key (an ECDSA P-256 key is needed)"));
  }
  const auto curve = ids.Next(kObjectId);
  if (!curve || !ids.AtEnd() || curve->content != kPrime256v1) {
    return Fail(MakeError("a key of another curve than P-256"));
  }
  const std::string_view point = bits->content;
  if (point.size() == 2 + kCoordinateSize && point[0] == 0 && (point[1] == 2 || point[1] == 3)) {
    return Fail(MakeError(
        "a compressed point; write the key uncompressed (openssl ec -pubin -in KEY -pubout "
        "-conv_form uncompressed)"));
  }
  if (point.size() != 2 + 2 * kCoordinateSize || point[0] != 0 || point[1] != 4) {
    return Fail(MakeError("the key's point is not an uncompressed P-256 point"));
  }
  return std::string(point.substr(1));
}

// One of the two numbers of a signature, as 32 big-endian bytes.
std::optional<std::string> Coordinate(const std::optional<Element>& integer) {
  if (!integer) return std::nullopt;
  std::string_view value = integer->content;
  if (value.empty() || (static_cast<unsigned char>(value[0]) & 0x80) != 0) return std::nullopt;
  if (value[0] == 0) {
    // A leading zero only stands before a byte with its high bit set.
    if (value.size() == 1 || (static_cast<unsigned char>(value[1]) & 0x80) == 0) {
      return std::nullopt;
    }
    value.remove_prefix(1);
  }
  if (value.size() > kCoordinateSize) return std::nullopt;
  return std::string(kCoordinateSize - value.size(), '\0') + std::string(value);
}

}  // namespace

Result<P256PublicKey> ReadP256PublicKey(std::string_view pem) {
  auto info = PemPublicKeyBlock(pem);
  if (!info) return Fail(info.error());
  auto point = P256Point(*info);
  if (!point) return Fail(point.error());
  if (!OnCurve(std::string_view(*point).substr(1))) {
    return Fail(MakeError("the key's point is not on the curve P-256"));
  }
  return P256PublicKey{*std::move(info), *std::move(point)};
}

Result<std::string> Fingerprint(const P256PublicKey& key) {
  auto digest = Digest::Start(DigestKind::kSHA256);
  if (!digest) return Fail(digest.error());
  if (auto added = digest->Update(key.info); !added) return Fail(added.error());
  return digest->FinishHex();
}

Result<EcdsaSignature> ReadDerSignature(std::string_view der) {
  const auto invalid = [&] {
    return Fail(MakeError("not a DER ECDSA P-256 signature ({} bytes)", der.size()));
  };
  DerReader outer(der);
  const auto sequence = outer.Next(kSequence);
  if (!sequence || !outer.AtEnd()) return invalid();
  DerReader numbers(sequence->content);
  const auto r = Coordinate(numbers.Next(kInteger));
  const auto s = Coordinate(numbers.Next(kInteger));
  if (!r || !s || !numbers.AtEnd()) return invalid();
  // Zero is never a signature's number; both back ends then agree without asking.
  const std::string zero(kCoordinateSize, '\0');
  if (*r == zero || *s == zero) return invalid();
  return EcdsaSignature{std::string(der), *r + *s};
}

}  // namespace fendrel::crypto
