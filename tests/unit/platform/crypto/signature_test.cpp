// ECDSA P-256 signatures made by the openssl command line, checked on
// OpenSSL here and on BCrypt under Wine; and the strict reading of keys and
// signatures both back ends share.

#include "platform/crypto/signature.hpp"

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "base/text/hex.hpp"
#include "platform/crypto/digest.hpp"

namespace fendrel::crypto {
namespace {

// Turns a hex literal into raw bytes. The result of decoding is taken with no fallback, so the
// literals here have to be well-formed hex with an even number of digits.
std::string Bytes(std::string_view hex) {
  return text::DecodeHex(hex).value();
}

// Wraps any bytes as one PEM block, with the same label in the BEGIN and END lines and the Base64
// on a single line. The bytes need not be a key, which lets the refusal rows build blocks with a
// wrong label or broken DER.
std::string Pem(std::string_view der, std::string_view label = "PUBLIC KEY") {
  return fmt::format("-----BEGIN {0}-----\n{1}\n-----END {0}-----\n", label, text::Base64(der));
}

// Publisher A's key as `openssl ec -pubout` wrote it, and its DER.
constexpr std::string_view kKeyA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPom3iGXBSylGn11PDYOxDmGd4huL\n"
    "5roYEyRuNaGNfnvnpE/rruztY+Asf19zspL0sgdClRtjBxGd58/A9AvPvg==\n"
    "-----END PUBLIC KEY-----\n";
// 91 bytes: the header 30 59 announces 0x59 = 89 more. The first 26 bytes hold the algorithm, the
// curve and the bit string header, then come 04 for an uncompressed point, 32 bytes of X and 32 of
// Y. The last byte therefore belongs to Y, which the off-curve row relies on.
constexpr std::string_view kKeyADer =
    "3059301306072a8648ce3d020106082a8648ce3d030107034200043e89b78865c14b29469f5d4f0d83b10e619de2"
    "1b8be6ba1813246e35a18d7e7be7a44febaeeced63e02c7f5f73b292f4b20742951b6307119de7cfc0f40bcfbe";
// A second valid P-256 key that signed none of the signatures below. It shows that a good
// signature fails under the wrong key, and it serves as the second block of the two-key row.
constexpr std::string_view kKeyB =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEWoRgHjqDAGXcFcujHy/Qunl4QiZO\n"
    "TOfL/PNJi9XsyvLuDXD8q3AN5gtwIVFOkTstveb56hw/MCWx/t17ySuA7Q==\n"
    "-----END PUBLIC KEY-----\n";
// The signatures cover these exact bytes, the final newline included; editing the text makes every
// known answer below fail.
constexpr std::string_view kMessage = "VOVARU package bytes for the known answers\n";

// VerifyP256Sha256 takes the digest and not the message, so the helpers hash first. FinishHex
// gives 64 hex digits, which Bytes turns back into the 32 raw bytes the verifier expects.
std::string Sha256(std::string_view bytes) {
  auto digest = Digest::Start(DigestKind::kSHA256);
  EXPECT_TRUE(digest.has_value());
  EXPECT_TRUE(digest->Update(bytes).has_value());
  return Bytes(digest->FinishHex().value());
}

// EXPECT records a failure without stopping, so a key that cannot be read is replaced by an empty
// one and the caller can run on to its own checks.
P256PublicKey Key(std::string_view pem) {
  auto key = ReadP256PublicKey(pem);
  EXPECT_TRUE(key.has_value()) << key.error().Text();
  return key.value_or(P256PublicKey{});
}

// Keeps two outcomes apart: a signature that does not match returns false, while an error from the
// verifier fails the test. Without that, an EXPECT_FALSE on the result would also pass when
// verification never took place.
bool Verifies(std::string_view pem, std::string_view message, std::string_view der) {
  auto signature = ReadDerSignature(der);
  EXPECT_TRUE(signature.has_value()) << signature.error().Text();
  auto verified = VerifyP256Sha256(Key(pem), Sha256(message), *signature);
  EXPECT_TRUE(verified.has_value()) << verified.error().Text();
  return verified.value_or(false);
}

TEST(EcdsaP256, VerifiesTheKnownAnswersAndNothingChanged) {
  // `openssl dgst -sha256 -sign a.key.pem` of the message, picked so that r
  // and s take every DER length: 32 bytes, 33 with a leading zero, 31.
  const std::pair<const char*, std::string_view> signatures[] = {
      {"r 32, s 32",
       "3044022011fe936797b8b211db7ff4fdce913474359aa8f86fd04e13db1b90edbfa5a1f50220543ca7203c7f1"
       "2c39ef35f279132ab1e62a839888cf05dd6a9add37f0fc7236c"},
      {"r 33, s 33",
       "30460221008314489e61ffd5ff1861619ab5606c6c43b72670cab3be69b7da6944d40f09fa022100e28e2ca5a"
       "b49bcf05954545ebef38b130479f3f6dc7272415467e222e565f2fc"},
      {"r 31, s 33",
       "3044021f2edbbb6ef529146ba1eff207e76b569a1b8e5b5de0b97823b935864fdcb87b022100ea0887b333322"
       "05700fe6c8fc6fbf51dd1e07af54be5a965fdf96d051ddde6d8"},
      {"r 33, s 31",
       "3044022100d000465c634224edea3a7f6800318b5c294a3838c95d504af42e5add68da9dea021f15176055d17"
       "bd781409e4ee72bb21a8c637fca106b9a9eccd31cc588bf3758"},
  };
  // Each signature has to verify once and then fail three times, with one thing changed each time:
  // the key, the message or the signature.
  for (const auto& [name, hex] : signatures) {
    SCOPED_TRACE(name);
    const std::string der = Bytes(hex);
    EXPECT_TRUE(Verifies(kKeyA, kMessage, der));
    EXPECT_FALSE(Verifies(kKeyB, kMessage, der));
    std::string message(kMessage);
    // Index 7 is the 'p' of "package"; flipping its lowest bit makes it 'q', so message and digest
    // differ while the length stays the same.
    message[7] = static_cast<char>(message[7] ^ 1);
    EXPECT_FALSE(Verifies(kKeyA, message, der));
    std::string tampered = der;
    // The last byte is the low end of s, so the DER lengths and signs stay valid. The signature is
    // still read, and it is the curve arithmetic that has to reject it; in the first row 6c
    // becomes 6d.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    EXPECT_FALSE(Verifies(kKeyA, kMessage, tampered));
  }
}

TEST(EcdsaP256, NamesAKeyByTheDigestOfItsDer) {
  // `openssl pkey -pubin -outform DER | sha256sum`
  EXPECT_EQ(Fingerprint(Key(kKeyA)).value(),
            "8ff9699f2394fa365da1f761363d480f3a3271fdca2a9bf77f467872c131f591");
  // The key keeps its whole DER, header included, and not just the point.
  EXPECT_EQ(Key(kKeyA).info, Bytes(kKeyADer));
  // Surrounding text and CR LF line ends do not matter.
  std::string crlf = "publisher A\r\n";
  // Puts a line of text before the block and turns each LF into CR LF; the point read from it has
  // to be the same.
  for (const char c : kKeyA) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Key(crlf).point, Key(kKeyA).point);
}

TEST(EcdsaP256, RefusesWhatIsNotAP256PublicKey) {
  // be becomes bf in the last byte of Y. The DER stays well-formed, so only a check of the curve
  // equation can catch it.
  std::string offCurve = Bytes(kKeyADer);
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  // The error texts are compared whole, so each row also pins which check refuses the input. The
  // cut row keeps 80 of 91 bytes although the header still announces 89 after it, and the row
  // after it has one byte too many.
  const std::pair<std::string, const char*> rows[] = {
      {"", "no PEM block (-----BEGIN ...)"},
      {Pem("key", "EC PRIVATE KEY"),
       "a private key; give its public key (openssl ec -in KEY -pubout)"},
      {Pem("key", "CERTIFICATE"), "a PEM block \"CERTIFICATE\", not \"PUBLIC KEY\""},
      {"-----BEGIN PUBLIC KEY-----\nMFkw*\n-----END PUBLIC KEY-----",
       "the PEM block is not Base64"},
      {"-----BEGIN PUBLIC KEY-----\nMFkw\n", "no \"-----END PUBLIC KEY-----\" line"},
      {std::string(kKeyA) + std::string(kKeyB),
       "more than one PEM block; give each key on its own"},
      {Pem("\x30\x03\x02\x01\x01"), "not a DER subject public key info"},
      {Pem(Bytes(kKeyADer).substr(0, 80)), "not a DER subject public key info"},
      {Pem(Bytes(kKeyADer) + "x"), "not a DER subject public key info"},
      // openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 | openssl pkey -pubout
      {"-----BEGIN PUBLIC KEY-----\n"
       "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBALGTjS2Ufpb6Emil29se6tzhWecVjK4Z\n"
       "A5pc0/4xVJP1t4PlW7tyWScLb6+KL7t0WlNifI7Swi9ghPVqJWm85b8CAwEAAQ==\n"
       "-----END PUBLIC KEY-----\n",
       "not an elliptic-curve key (an ECDSA P-256 key is needed)"},
      // openssl ecparam -name secp384r1 -genkey | openssl ec -pubout
      {"-----BEGIN PUBLIC KEY-----\n"
       "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEkkeGoGXh2Rbf+AGd4McZ7QVuZc+7PJgu\n"
       "qHisbRt+n4DjZMVaWAFlI0GfRsG9pWAjnWCe8+GdhvREucdx6H9wSgP+vKA4zaaB\n"
       "ghPqXLed28sg8umE7EZVWa7nxqQMUZMw\n"
       "-----END PUBLIC KEY-----\n",
       "a key of another curve than P-256"},
      // Publisher A's key with -conv_form compressed.
      {"-----BEGIN PUBLIC KEY-----\n"
       "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgACPom3iGXBSylGn11PDYOxDmGd4huL\n"
       "5roYEyRuNaGNfns=\n"
       "-----END PUBLIC KEY-----\n",
       "a compressed point; write the key uncompressed (openssl ec -pubin -in KEY -pubout "
       "-conv_form uncompressed)"},
      {Pem(offCurve), "the key's point is not on the curve P-256"},
  };
  for (const auto& [pem, error] : rows) {
    SCOPED_TRACE(pem);
    auto key = ReadP256PublicKey(pem);
    // ASSERT and not EXPECT, because the next line reads the error, which a key that was accepted
    // does not have.
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), error);
  }
}

TEST(EcdsaP256, ReadsOnlyStrictDerSignatures) {
  // 0x11 has its top bit clear, so these 32 bytes are a positive DER integer without a leading
  // zero.
  const std::string r(32, '\x11');
  // Writes tag, one length byte and value without checking any rule, so the rows can build faulty
  // numbers. One length byte is enough up to 127.
  const auto integer = [](std::string_view value) {
    return std::string{'\x02', static_cast<char>(value.size())} + std::string(value);
  };
  // The longest content here is three numbers of 34 bytes, 102 in all, so the short length form
  // still fits.
  const auto sequence = [](std::string_view content) {
    return std::string{'\x30', static_cast<char>(content.size())} + std::string(content);
  };
  const std::string good = sequence(integer(r) + integer(r));
  ASSERT_TRUE(ReadDerSignature(good).has_value());
  // raw is r followed by s, each at a fixed 32 bytes with tags and lengths gone, 64 bytes in all.
  EXPECT_EQ(ReadDerSignature(good)->raw, r + r);
  // A short number is padded on the left.
  EXPECT_EQ(ReadDerSignature(sequence(integer("\x05") + integer(r)))->raw,
            std::string(31, '\0') + "\x05" + r);

  // Each row departs from the good signature in one way. The long form row states the true length,
  // 0x44 = 68, and is refused only because DER wants the short form below 128. The row with the
  // needless zero passes its size of 2, since a plain literal would end at the NUL.
  const std::pair<const char*, std::string> bad[] = {
      {"nothing", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"a byte after it", good + "x"},
      {"one number", sequence(integer(r))},
      {"three numbers", sequence(integer(r) + integer(r) + integer(r))},
      {"not a sequence", "\x31" + good.substr(1)},
      {"a negative number", sequence(integer("\x80" + r.substr(1)) + integer(r))},
      {"a needless leading zero", sequence(integer(std::string("\0\x11", 2)) + integer(r))},
      {"a number of 33 bytes", sequence(integer("\x11" + r) + integer(r))},
      {"an empty number", sequence(integer("") + integer(r))},
      {"zero", sequence(integer(std::string(1, '\0')) + integer(r))},
      {"a long length form where the short one is due", "\x30\x81\x44" + integer(r) + integer(r)},
      {"a length past the end", "\x30\x7f" + integer(r) + integer(r)},
  };
  for (const auto& [name, der] : bad) {
    SCOPED_TRACE(name);
    auto read = ReadDerSignature(der);
    ASSERT_FALSE(read.has_value());
    // One text serves all faults and tells only the input's size: 0 for the empty row, 69 for the
    // one cut short from 70.
    EXPECT_EQ(read.error().Text(),
              fmt::format("not a DER ECDSA P-256 signature ({} bytes)", der.size()));
  }
}

TEST(EcdsaP256, NumbersPastTheCurveOrderDoNotVerify) {
  // r and s as large as 32 bytes go: read, but no signature of any key.
  const std::string ff(32, '\xff');
  // Each number is 33 bytes, a zero to keep it positive and 32 of ff, so the content is 2 * (2 +
  // 33) = 70 bytes. The reader checks form and size, not the curve order.
  const std::string der =
      std::string{'\x30', 70, '\x02', 33, '\0'} + ff + std::string{'\x02', 33, '\0'} + ff;
  auto signature = ReadDerSignature(der);
  ASSERT_TRUE(signature.has_value());
  auto verified = VerifyP256Sha256(Key(kKeyA), Sha256(kMessage), *signature);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  // Out-of-range numbers give a plain false and not an error, so both back ends must answer alike
  // here.
  EXPECT_FALSE(*verified);
  // Five bytes cannot be a SHA-256 digest; that is a misuse by the caller and comes back as an
  // error, unlike a signature that does not match.
  EXPECT_FALSE(VerifyP256Sha256(Key(kKeyA), "short", *signature).has_value());
}

}  // namespace
}  // namespace fendrel::crypto
