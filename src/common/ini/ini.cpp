/*
 * Parse cuts the text into an ordered list of lines, each stamped with the section it falls in,
 * and that list is the only store. Lookups and edits scan it directly, with no index beside it, so
 * a change to the list needs no second update. Render joins the lines again using the line ending,
 * byte order mark and final newline that Parse noted. Load and Save turn a path into a host path
 * and pass on its errors.
 */
#include "common/ini/ini.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace fendrel::ini {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Counts rounds of substitution, not nested names: "a=%(a)s" replaces itself with itself in every
// round without growing, so only this limit ends it.
constexpr int kMaxExpansionDepth = 99;
// A value that refers to itself twice doubles with every round: stop growing it.
constexpr std::size_t kMaxExpandedSize = 64 * 1024;

}  // namespace

File File::Parse(std::string_view text) {
  File file;
  if (text.starts_with(kBom)) {
    file.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  // The first line break decides for the whole file. Text with no LF at all gets "\n", which
  // matters once a line is added to it.
  const auto first_break = text.find('\n');
  file.newline_ =
      first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r'
          ? "\r\n"
          : "\n";
  // Empty text counts as ended, so the first line added to it gets a line ending. The loop below
  // yields no extra blank line for a final LF; this flag alone brings it back.
  file.final_newline_ = text.empty() || text.back() == '\n';

  std::string section;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only a file whose lines end in CR LF has a CR to drop, and only before
    // an LF; elsewhere a CR is part of the line and is written back with it.
    if (file.newline_ == "\r\n" && end != std::string_view::npos && raw.ends_with('\r')) {
      raw.remove_suffix(1);
    }

    const std::string_view trimmed = text::Trim(raw);
    Line line{Line::Kind::kVerbatim, std::string(raw), {}, section};
    // As Windows reads it: the name runs to the last ']' of the line, and what
    // follows (a comment) is ignored, yet written back as it stood.
    if (const auto close = trimmed.rfind(']');
        trimmed.starts_with('[') && close != std::string_view::npos && close > 0) {
      // The name is set before the line is built, so a header carries its own section name; Set
      // relies on that to find it. With "[A] ; see [1]" the name is "A] ; see [1".
      section = std::string(text::Trim(trimmed.substr(1, close - 1)));
      line = {Line::Kind::kSection, section, std::string(raw), section};
    } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
      // The first "=" splits the line, so "url=a=b" gives key "url" and value "a=b". A line that
      // starts with "=" has no key and stays verbatim.
      if (const auto equals = trimmed.find('='); equals != std::string_view::npos && equals > 0) {
        line = {Line::Kind::kKey, std::string(text::Trim(trimmed.substr(0, equals))),
                std::string(text::Trim(trimmed.substr(equals + 1))), section};
      }
    }
    file.lines_.push_back(std::move(line));
  }
  return file;
}

Result<File> File::Load(std::string_view path) {
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  auto text = platform::ReadWholeFile(host->string());
  if (!text) return Fail(text.error());
  return Parse(*text);
}

bool File::HasSection(std::string_view section) const {
  // The default section has no header to look for, so it always exists and AddSection never writes
  // one for it.
  if (section.empty()) return true;
  return std::ranges::any_of(lines_, [&](const Line& line) {
    return line.kind == Line::Kind::kSection && line.text == section;
  });
}

std::ptrdiff_t File::FindKey(std::string_view section, std::string_view key) const {
  // Going backwards finds the last of repeated keys first. Set uses the same search, so it changes
  // the very line Get reads. The signed index lets an empty list fall through to -1.
  for (std::ptrdiff_t i = std::ssize(lines_) - 1; i >= 0; --i) {
    const Line& line = lines_[static_cast<std::size_t>(i)];
    if (line.kind == Line::Kind::kKey && line.section == section && line.text == key) return i;
  }
  return -1;
}

std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
  const auto at = FindKey(section, key);
  if (at < 0) return std::nullopt;
  return lines_[static_cast<std::size_t>(at)].value;
}

std::optional<std::string> File::GetExpanded(std::string_view section, std::string_view key) const {
  auto value = Get(section, key);
  if (!value) return value;
  // Each round replaces the references present when it began; those brought in by a replacement
  // wait for the next. With a=%(b)s, b=%(c)s, c=1, round one gives "%(c)s", round two "1", and
  // round three changes nothing and stops.
  for (int depth = 0; depth < kMaxExpansionDepth; ++depth) {
    bool replaced = false;
    for (std::size_t start = value->find("%("); start != std::string::npos;) {
      const auto close = value->find(")s", start + 2);
      if (close == std::string::npos) break;
      // In "x%(b)sy", start is 1 and close is 4, so the name is the one character at 3 and the
      // replacement covers five characters.
      const std::string name = value->substr(start + 2, close - start - 2);
      auto found = Get(section, name);
      if (!found) found = Get("", name);
      if (!found) {
        // Searching on past the unknown reference keeps the scan moving, and leaving the flag
        // alone lets a round with only unknown names end the expansion.
        start = value->find("%(", close + 2);
        continue;
      }
      // At the limit the caller gets the value as expanded so far, with references still in it,
      // not an error.
      if (value->size() + found->size() > kMaxExpandedSize) return value;
      value->replace(start, close + 2 - start, *found);
      replaced = true;
      start = value->find("%(", start + found->size());
    }
    if (!replaced) break;
  }
  return value;
}

void File::AddSection(std::string_view section) {
  if (HasSection(section)) return;
  lines_.push_back({Line::Kind::kSection, std::string(section), {}, std::string(section)});
}

void File::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (const auto at = FindKey(section, key); at >= 0) {
    lines_[static_cast<std::size_t>(at)].value = std::string(value);
    return;
  }
  // Must come before the scan below, which then surely meets at least the header of a named
  // section.
  AddSection(section);
  // After the last key of the section's last part, or right after its header;
  // the default section has no header and starts the file.
  std::size_t insert_at = section.empty() ? 0 : lines_.size();
  // Blank lines and comments are passed over, so they stay below the new key: for "[A]", "a=1",
  // "", "[B]", a new key in A goes in at index 2, before the blank line.
  for (std::size_t i = lines_.size(); i-- > 0;) {
    const Line& line = lines_[i];
    if (line.section == section &&
        (line.kind == Line::Kind::kKey || line.kind == Line::Kind::kSection)) {
      insert_at = i + 1;
      break;
    }
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at),
                Line{Line::Kind::kKey, std::string(key), std::string(value), std::string(section)});
}

std::string File::Render(Layout layout) const {
  // The widest key of each section, for the lined-up layout.
  std::vector<std::pair<std::string, std::size_t>> widths;
  // The reference returned is good only until the next call, which may grow the vector.
  const auto width_of = [&](const std::string& section) -> std::size_t& {
    for (auto& [name, width] : widths) {
      if (name == section) return width;
    }
    return widths.emplace_back(section, 0).second;
  };
  for (const Line& line : lines_) {
    if (line.kind == Line::Kind::kKey) {
      auto& width = width_of(line.section);
      width = std::max(width, line.text.size());
    }
  }

  std::string out = bom_ ? std::string(kBom) : std::string();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    switch (line.kind) {
      case Line::Kind::kSection:
        out += line.value.empty() ? "[" + line.text + "]" : line.value;
        break;
      case Line::Kind::kVerbatim:
        out += line.text;
        break;
      case Line::Kind::kKey:
        if (layout == Layout::kAligned) {
          // The first pass saw every key, so the width is never less than the key's size and the
          // subtraction cannot wrap. Beside a six-letter key, "ab" gets four spaces before " = ".
          out += line.text + std::string(width_of(line.section) - line.text.size(), ' ') + " = " +
                 line.value;
        } else {
          out += line.text + "=" + line.value;
        }
        break;
    }
    if (i + 1 < lines_.size() || final_newline_) out += newline_;
  }
  return out;
}

Result<> File::Save(std::string_view path, Layout layout) const {
  auto host = platform::HostPath(path);
  if (!host) return Fail(host.error());
  return platform::ReplaceFile(host->string(), Render(layout));
}

}  // namespace fendrel::ini
