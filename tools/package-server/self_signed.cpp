/*
 * Builds a P-256 key and a certificate for it, both held only in memory, and hands them to the
 * caller as one owning pair. The fields are filled first, then the extensions, and the signature
 * comes last because it covers all of them. A step that fails ends the work with an error naming
 * it, and whatever was already made is freed.
 */
#include "self_signed.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>

namespace fendrel::package_server {
namespace {

std::unexpected<std::string> Failure(const char* step) {
  std::string text = step;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  // ERR_get_error took only the oldest entry; the rest are dropped so that a later failure does
  // not report them.
  ERR_clear_error();
  return std::unexpected(std::move(text));
}

struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here, and "hash" is computed from the subject's
  // public key.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so the local extension is still freed here.
  return extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1;
}

}  // namespace

std::expected<SelfSigned, std::string> MakeSelfSigned() {
  SelfSigned made;
  made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!made.key) return Failure("EC key");
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  if (certificate == nullptr) return Failure("certificate");

  std::uint32_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return Failure("serial number");
  }
  constexpr long kDay = 24 * 60 * 60;
  X509_NAME* name = X509_get_subject_name(certificate);
  // Order matters: the issuer copies the name once CN is in it, and the key identifier needs the
  // public key set. The mask keeps the serial non-negative where long has 32 bits: 0xffffffff
  // becomes 0x7fffffff. Starting a day back tolerates clients whose clocks run behind.
  const bool filled =
      X509_set_version(certificate, X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial & 0x7fffffff) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate), -kDay) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate), 365 * kDay) != nullptr &&
      X509_set_pubkey(certificate, made.key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(certificate, name) == 1 &&
      AddExtension(certificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
      AddExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
      AddExtension(certificate, NID_subject_key_identifier, "hash");
  if (!filled) return Failure("certificate fields");
  // X509_sign returns the signature's length, not 1, so only 0 means failure.
  if (X509_sign(certificate, made.key.get(), EVP_sha256()) == 0) return Failure("signature");
  return made;
}

}  // namespace fendrel::package_server
