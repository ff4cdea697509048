// The stand-in machine's registry.

#include "platform/registry.hpp"

#include "base/text/utf8.hpp"

#include "platform/standin/registry_store.hpp"
#include "platform/system_error.hpp"

namespace fendrel::platform {

// Keeps no open key: each later read or write goes back through machine and looks stored_path up
// again. stored_path is the path FindKey or CreateKey gave back, not the one the caller passed.
// access is only kept here; WriteValue is what enforces it.
struct RegistryKey::Handle {
  standin::Machine machine;
  std::string stored_path;
  RegistryAccess access;
};

namespace {

std::string_view HiveName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? "HKLM" : "HKCU";
}

// Without a stand-in machine the registry is empty: every key is missing.
Result<standin::Machine> MachineOrMissing() {
  auto machine = standin::Machine::FromEnvironment();
  // The reason FromEnvironment failed is dropped, so callers see one error for a missing key and a
  // missing machine.
  if (!machine) return Fail(MakeSystemError(kErrorFileNotFound));
  return machine;
}

// Copies the value out of the callback, since the documents are only handed to it there. GetValue
// has two outcomes besides a value: its own error, passed on unchanged, and an empty result, which
// becomes ERROR_FILE_NOT_FOUND.
Result<standin::RegistryValue> ReadValue(const RegistryKey::Handle& handle, std::string_view name) {
  standin::RegistryValue found;
  auto read = handle.machine.Read([&](standin::Documents& documents) -> Result<> {
    auto value = standin::GetValue(documents, handle.stored_path, name);
    if (!value) return Fail(value.error());
    if (!*value) return Fail(MakeSystemError(kErrorFileNotFound));
    found = **value;
    return {};
  });
  if (!read) return Fail(read.error());
  return found;
}

Result<> WriteValue(const RegistryKey::Handle& handle, std::string_view name,
                    const standin::RegistryValue& value) {
  // kRead and kQuery keys are both refused here, before the store is touched. Reads have no such
  // check, as each access mode allows them.
  if (handle.access != RegistryAccess::kReadWrite) return Fail(MakeSystemError(kErrorAccessDenied));
  return handle.machine.Change([&](standin::Documents& documents) -> Result<> {
    // The lock is looked up inside the same Change as the write, so the check and SetValue work on
    // the same documents.
    if (standin::IsLockedIn(documents, standin::KeyLockName(handle.stored_path))) {
      return Fail(MakeSystemError(kErrorAccessDenied));
    }
    return standin::SetValue(documents, handle.stored_path, name, value);
  });
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here and not in the header, because unique_ptr can
// destroy a Handle only where its type is complete.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

Result<RegistryKey> RegistryKey::Open(RegistryRoot root, std::string_view path,
                                      RegistryAccess access, RegistryView view) {
  auto machine = MachineOrMissing();
  if (!machine) return Fail(machine.error());
  // The view becomes part of the stored path here, so nothing after this step needs to know it.
  auto key = standin::StoredKeyPath(HiveName(root), path, view == RegistryView::k32);
  if (!key) return Fail(key.error());
  // Stays empty when the lookup itself succeeds but finds no key, which keeps a missing key apart
  // from a failed read.
  std::optional<std::string> stored;
  auto read = machine->Read([&](standin::Documents& documents) -> Result<> {
    auto found = standin::FindKey(documents, *key);
    if (!found) return Fail(found.error());
    stored = *found;
    return {};
  });
  if (!read) return Fail(read.error());
  if (!stored) return Fail(MakeSystemError(kErrorFileNotFound));
  return RegistryKey(std::make_unique<Handle>(*std::move(machine), *std::move(stored), access));
}

Result<RegistryKey> RegistryKey::Create(RegistryRoot root, std::string_view path,
                                        RegistryAccess access, RegistryView view) {
  auto machine = standin::Machine::FromEnvironment();
  // Unlike Open, which reports a missing key, creating without a machine is refused as access
  // denied.
  if (!machine) return Fail(MakeSystemError(kErrorAccessDenied));
  auto key = standin::StoredKeyPath(HiveName(root), path, view == RegistryView::k32);
  if (!key) return Fail(key.error());
  std::string stored;
  // Runs as a Change even if the key may already exist, because CreateKey can alter the documents.
  auto made = machine->Change([&](standin::Documents& documents) -> Result<> {
    auto created = standin::CreateKey(documents, *key);
    if (!created) return Fail(created.error());
    stored = *std::move(created);
    return {};
  });
  if (!made) return Fail(made.error());
  return RegistryKey(std::make_unique<Handle>(*std::move(machine), std::move(stored), access));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  // handle_ is null after Close or after the key was moved from; the four value methods then give
  // ERROR_INVALID_PARAMETER.
  if (!handle_) return Fail(MakeSystemError(kErrorInvalidParameter));
  auto value = ReadValue(*handle_, name);
  if (!value) return Fail(value.error());
  // The type name and the form of the data must both fit: a REG_SZ whose data is a number is
  // refused here, before get would be asked for a string.
  if ((value->type != "REG_SZ" && value->type != "REG_EXPAND_SZ") || !value->data.is_string()) {
    return Fail(MakeSystemError(kErrorUnsupportedType));
  }
  return value->data.get<std::string>();
}

Result<std::uint32_t> RegistryKey::GetDword(std::string_view name) const {
  if (!handle_) return Fail(MakeSystemError(kErrorInvalidParameter));
  auto value = ReadValue(*handle_, name);
  if (!value) return Fail(value.error());
  // Only unsigned numbers pass, so a REG_DWORD whose data is text or -1 counts as an unsupported
  // type.
  if (value->type != "REG_DWORD" || !value->data.is_number_unsigned()) {
    return Fail(MakeSystemError(kErrorUnsupportedType));
  }
  return value->data.get<std::uint32_t>();
}

Result<> RegistryKey::SetString(std::string_view name, std::string_view value) const {
  if (!handle_) return Fail(MakeSystemError(kErrorInvalidParameter));
  // Windows keeps UTF-16: bytes that are no UTF-8 arrive as U+FFFD.
  return WriteValue(*handle_, text::ToValidUtf8(name), {"REG_SZ", text::ToValidUtf8(value)});
}

Result<> RegistryKey::SetDword(std::string_view name, std::uint32_t value) const {
  if (!handle_) return Fail(MakeSystemError(kErrorInvalidParameter));
  return WriteValue(*handle_, name, {"REG_DWORD", value});
}

void RegistryKey::Close() {
  handle_.reset();
}

}  // namespace fendrel::platform
