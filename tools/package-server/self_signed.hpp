#pragma once

// A self-signed certificate made in memory when the server starts: subject and
// alternative names "localhost" and 127.0.0.1, an EC P-256 key, valid for a year.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

namespace fendrel::package_server {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

struct SelfSigned {
  std::unique_ptr<X509, CertificateFree> certificate;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
};

// The error is OpenSSL's own description of what failed.
std::expected<SelfSigned, std::string> MakeSelfSigned();

}  // namespace fendrel::package_server
