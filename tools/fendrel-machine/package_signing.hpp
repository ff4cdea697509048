#pragma once

// The publisher's side of signed packages: what an operator does with the
// openssl command line, for the tests and the demo.

#include <filesystem>

#include "base/error/error.hpp"

namespace fendrel::machine_tool {

// Writes FILE followed by `suffix`: the DER ECDSA signature of the file's
// SHA-256 by the P-256 private key in the PEM file `key`, as
// `openssl dgst -sha256 -sign KEY -out FILE.sig FILE` writes it.
Result<std::filesystem::path> SignFile(const std::filesystem::path& file,
                                       const std::filesystem::path& key,
                                       const std::string& suffix = ".sig");

}  // namespace fendrel::machine_tool
