#include "common/json/serializer.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/text/json_text.hpp"
#include "platform/file.hpp"

namespace fendrel::json {
namespace {

constexpr int kIndent = 3;

// The written form of `value`. Bytes that are not UTF-8 (text from a legacy
// file in the local code page) are written as U+FFFD, as the reader reads
// them: the host still gets its notification and a state file is still saved.
Result<std::string> Encode(const nlohmann::ordered_json& value) {
  std::string dumped;
  try {
    dumped = value.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Fail(MakeException(kErrJSONFailedToSerialize, Error(e.what())));
  }
  std::string out = text::EscapeHtmlInJSON(dumped);
  out += '\n';
  return out;
}

Error SystemError(std::string_view operation, const std::string& path, int error) {
  return MakeError("{} {}: {}", operation, path, std::strerror(error));
}

}  // namespace

Result<> Serialize(std::ostream& stream, const nlohmann::ordered_json& value) {
  auto bytes = Encode(value);
  if (!bytes) return Fail(bytes.error());
  stream.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!stream) return Fail(MakeException(kErrJSONFailedToSerialize, Error("write: stream failed")));
  return {};
}

Result<> WriteFile(const std::string& path, const nlohmann::ordered_json& value) {
  if (path.empty()) return Fail(MakeException(kErrJSONEmptyFilePath));
  namespace fs = std::filesystem;
  std::error_code ec;
  // A link is followed: the file it names is the one replaced.
  std::string target = path;
  if (fs::is_symlink(path, ec)) {
    if (auto resolved = fs::canonical(path, ec); !ec) target = resolved.string();
  }
  // A file that exists must be writable, as when it was rewritten in place.
  const bool exists = fs::exists(target, ec);
  if (exists) {
    std::FILE* existing = platform::OpenFileNotInherited(target, "r+b");
    if (existing == nullptr) {
      return Fail(MakeException(kErrJSONFileCreateError, SystemError("open", path, errno)));
    }
    std::fclose(existing);
  }

  const std::string temporary = target + ".tmp";
  std::FILE* file = platform::OpenFileNotInherited(temporary, "wb");
  if (file == nullptr) {
    return Fail(MakeException(kErrJSONFileCreateError, SystemError("open", temporary, errno)));
  }
  const auto discard = [&](Error error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Fail(std::move(error));
  };
  if (exists) fs::permissions(temporary, fs::status(target, ec).permissions(), ec);

  auto bytes = Encode(value);
  if (!bytes) {
    std::fclose(file);
    return discard(bytes.error());
  }
  const bool written = std::fwrite(bytes->data(), 1, bytes->size(), file) == bytes->size();
  const int writeError = errno;
  auto synced = written ? platform::SyncFile(file) : Result<>{};
  const bool closed = std::fclose(file) == 0;
  if (!written) {
    return discard(
        MakeException(kErrJSONFailedToSerialize, SystemError("write", temporary, writeError)));
  }
  if (!synced) return discard(MakeException(kErrJSONFailedToSerialize, synced.error()));
  if (!closed) {
    return discard(
        MakeException(kErrJSONFailedToSerialize, SystemError("close", temporary, errno)));
  }

  fs::rename(temporary, target, ec);
  if (ec) {
    return discard(
        MakeException(kErrJSONFileCreateError,
                      MakeError("rename {} to {}: {}", temporary, target, ec.message())));
  }
  // Makes the rename itself survive a power loss; the file is whole either way.
  (void)platform::SyncFolder(fs::path(target).parent_path().string());
  return {};
}

Result<std::string> WriteByteStream(const nlohmann::ordered_json& value) {
  std::ostringstream buffer;
  if (auto serialized = Serialize(buffer, value); !serialized) return Fail(serialized.error());
  if (!buffer.flush()) return Fail(MakeException(kErrFlushData, Error("flush: buffer failed")));
  return std::move(buffer).str();
}

}  // namespace fendrel::json
