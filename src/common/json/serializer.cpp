#include "common/json/serializer.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/text/json_text.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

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
  if (fs::is_symlink(platform::FilePath(path), ec)) {
    if (auto resolved = fs::canonical(platform::FilePath(path), ec); !ec) {
      target = platform::PathText(resolved);
    }
  }
  // A file that exists must be writable, as when it was rewritten in place.
  if (fs::exists(platform::FilePath(target), ec)) {
    std::FILE* existing = platform::OpenFileNotInherited(target, "r+b");
    if (existing == nullptr) {
      return Fail(MakeException(kErrJSONFileCreateError, SystemError("open", path, errno)));
    }
    std::fclose(existing);
  }
  auto bytes = Encode(value);
  if (!bytes) return Fail(bytes.error());
  if (auto replaced = platform::ReplaceFile(target, *bytes); !replaced) {
    const auto* failure = replaced.error().As<platform::ReplaceFailure>();
    const bool writing = failure != nullptr && failure->step() == platform::ReplaceStep::kWrite;
    return Fail(MakeException(writing ? kErrJSONFailedToSerialize : kErrJSONFileCreateError,
                              replaced.error()));
  }
  return {};
}

Result<std::string> WriteByteStream(const nlohmann::ordered_json& value) {
  std::ostringstream buffer;
  if (auto serialized = Serialize(buffer, value); !serialized) return Fail(serialized.error());
  if (!buffer.flush()) return Fail(MakeException(kErrFlushData, Error("flush: buffer failed")));
  return std::move(buffer).str();
}

}  // namespace fendrel::json
