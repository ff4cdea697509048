#pragma once

// INI files as the legacy agent keeps them: "[SECTION]" lines, "key=value"
// lines, comments (";" or "#") and blank lines, all kept in the order read.
// Section and key names match with their case. Writing renders every key as
// "key=value" (or lined up, see Layout) and every other line exactly as read,
// with the file's own line ending and byte order mark, so a file whose values
// did not change is written back unchanged when its keys already have that form.
//
// A line that is neither a section, a key, a comment nor blank (a stray word)
// is kept as it was, in its place: nothing read is ever dropped.
//
// Keys before the first section belong to the unnamed default section. Where
// a section name repeats, its parts count as one section; where a key repeats,
// its last line holds the value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::ini {

enum class Layout {
  kCompact,  // "key=value"
  kAligned,  // "key   = value", the "=" lined up after the longest key of the section
};

class File {
 public:
  // Reads the file at a Windows path text.
  static Result<File> Load(std::string_view path);
  static File Parse(std::string_view text);

  bool HasSection(std::string_view section) const;
  // The value, or nullopt when the section or the key is missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The value with every "%(NAME)s" replaced by the value of NAME in the same
  // section or, failing that, the default section; unknown names stay.
  std::optional<std::string> GetExpanded(std::string_view section, std::string_view key) const;
  // Adds the section at the end of the file when missing.
  void AddSection(std::string_view section);
  // Sets the key, adding the section at the end of the file and the key after
  // the last key of its section when missing.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  std::string Render(Layout layout = Layout::kCompact) const;
  // Writes the whole file at a Windows path text; the old content stays whole
  // until the new one is complete.
  Result<> Save(std::string_view path, Layout layout = Layout::kCompact) const;

 private:
  struct Line {
    enum class Kind { kSection, kKey, kVerbatim } kind = Kind::kVerbatim;
    std::string text;     // the section's or key's name, or the verbatim line
    std::string value;    // a key's value; a section line as read (empty when added)
    std::string section;  // the section the line belongs to ("" before any)
  };
  // Index of the line that holds `key`, or -1.
  std::ptrdiff_t FindKey(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  std::string newline_ = "\r\n";
  bool bom_ = false;
  bool final_newline_ = true;
};

}  // namespace fendrel::ini
