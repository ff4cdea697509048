/*
 * Signs a whole file with an ECDSA P-256 private key and writes the signature beside it. SignFile
 * has ReadPrivateKey load and check the key before it opens the file, then streams the file
 * through OpenSSL and writes the result under the file's name plus the suffix. The OpenSSL objects
 * and the key's open file are held by unique_ptr, so each early return releases them.
 */
#include "package_signing.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace fendrel::machine_tool {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileClose {
  // A unique_ptr does not call its deleter for null, so fclose never gets the null of a failed
  // fopen.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<std::unique_ptr<EVP_PKEY, KeyFree>> ReadPrivateKey(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Fail(MakeError("open {}: cannot be read", path.string()));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  std::array<char, 64> group{};
  std::size_t length = 0;
  // OpenSSL calls the P-256 curve prime256v1. A key of another type or on another curve, such as
  // secp384r1, is refused.
  if (!key || !EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), &length) != 1 ||
      std::string(group.data(), length) != "prime256v1") {
    return Fail(MakeError("{}: not an ECDSA P-256 private key in PEM", path.string()));
  }
  return key;
}

}  // namespace

Result<std::filesystem::path> SignFile(const std::filesystem::path& file,
                                       const std::filesystem::path& key,
                                       const std::string& suffix) {
  auto privateKey = ReadPrivateKey(key);
  if (!privateKey) return Fail(privateKey.error());
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(MakeError("open {}: cannot be read", file.string()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, privateKey->get()) != 1) {
    ERR_clear_error();
    return Fail(MakeError("ECDSA signing is not available"));
  }
  std::string piece(64 * 1024, '\0');
  // The last read comes up short and ends the loop, but gcount still tells how much it got: 100000
  // bytes arrive as 65536 and 34464.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (EVP_DigestSignUpdate(context.get(), piece.data(), static_cast<std::size_t>(in.gcount())) !=
        1) {
      return Fail(MakeError("signing {} failed", file.string()));
    }
  }
  if (in.bad()) return Fail(MakeError("read {}: failed", file.string()));
  std::size_t size = 0;
  std::string signature;
  if (EVP_DigestSignFinal(context.get(), nullptr, &size) == 1) {
    signature.resize(size);
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                            &size) != 1) {
      size = 0;
    }
  }
  ERR_clear_error();
  if (size == 0) return Fail(MakeError("signing {} failed", file.string()));
  // The first final call gives only an upper limit for the size. DER signatures vary in length, so
  // the string is cut to what the second call wrote.
  signature.resize(size);
  std::filesystem::path out = file;
  out += suffix;
  std::ofstream sig(out, std::ios::binary | std::ios::trunc);
  sig.write(signature.data(), static_cast<std::streamsize>(signature.size()));
  // Also catches a file that could not be opened, since the stream has then failed already.
  if (!sig.flush()) return Fail(MakeError("write {}: failed", out.string()));
  return out;
}

}  // namespace fendrel::machine_tool
