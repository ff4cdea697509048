#pragma once

// What the BCrypt back ends share: the status test, byte views as BCrypt
// takes them, and an algorithm with a key closed in the right order.

#include <windows.h>

#include <string_view>

// Needs windows.h first.
#include <bcrypt.h>

namespace fendrel::crypto::bcrypt {

inline bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// BCrypt takes its inputs through non-const pointers and does not write them.
inline PUCHAR Bytes(std::string_view text) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// An algorithm provider and a key of it, the key destroyed first.
struct KeyHandles {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  KeyHandles() = default;
  KeyHandles(const KeyHandles&) = delete;
  KeyHandles& operator=(const KeyHandles&) = delete;
  ~KeyHandles() {
    if (key != nullptr) BCryptDestroyKey(key);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

}  // namespace fendrel::crypto::bcrypt
