#pragma once

// The JSON writer of the plug-in's state files and notification bodies: three
// blanks of indentation, a blank after each colon, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, a line feed at the end. Failures are Exceptions
// with these codes:

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::json {

inline constexpr char kErrJSONEmptyFilePath[] = "JSONEmptyFilePath";
inline constexpr char kErrJSONFileCreateError[] = "ErrJSONFileCreateError";
inline constexpr char kErrJSONFailedToSerialize[] = "ErrJSONFailedToSerialize";
inline constexpr char kErrFlushData[] = "ErrFlushData";

// Writes the encoded value into `stream`.
Result<> Serialize(std::ostream& stream, const nlohmann::ordered_json& value);

// Replaces the file at `path` with the encoded value, atomically: the bytes go to
// a temporary file of this writer's own in the same folder, reach the disk, and the temporary file
// is then renamed over `path` (over the file a link at `path` names), keeping an existing file's
// permissions; a new file gets read and write for everyone, less the umask. On any failure the old
// file stays as it was.
Result<> WriteFile(const std::string& path, const nlohmann::ordered_json& value);

// The encoded value as bytes.
Result<std::string> WriteByteStream(const nlohmann::ordered_json& value);

}  // namespace fendrel::json
