#include "base/winpath/winpath.hpp"

#include <cstddef>
#include <vector>

#include "base/text/ascii.hpp"

namespace fendrel::winpath {
namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool StartsWithDrive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]);
}

// Index of the first separator at or after `from`, or the size when there is none.
std::size_t NextSeparator(std::string_view path, std::size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) ++from;
  return from;
}

// Length of "\\host\share": two separators, a host, one separator, a share. Host and
// share are taken as they are, so a device prefix such as "\\.\C:" stays whole too.
std::size_t UncVolumeLength(std::string_view path) {
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return 0;
  const std::size_t hostEnd = NextSeparator(path, 2);
  if (hostEnd == 2 || hostEnd + 1 >= path.size()) return 0;
  const std::size_t shareEnd = NextSeparator(path, hostEnd + 1);
  if (shareEnd == hostEnd + 1) return 0;
  return shareEnd;
}

std::size_t VolumeLength(std::string_view path) {
  if (StartsWithDrive(path)) return 2;
  return UncVolumeLength(path);
}

std::string WithBackslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsSeparator(c)) c = kSeparator;
  }
  return out;
}

}  // namespace

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

std::string VolumeName(std::string_view path) {
  return std::string(path.substr(0, VolumeLength(path)));
}

std::string Clean(std::string_view path) {
  const std::size_t volumeLength = VolumeLength(path);
  const bool unc = volumeLength > 2;
  std::string out = WithBackslashes(path.substr(0, volumeLength));
  const std::string_view rest = path.substr(volumeLength);
  // A share with nothing after it is already complete; "\\host\share." would name
  // something else.
  if (unc && rest.empty()) return out;
  const bool rooted = !rest.empty() && IsSeparator(rest[0]);

  std::vector<std::string_view> elements;
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t end = NextSeparator(rest, i);
    const std::string_view element = rest.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    elements.push_back(element);
  }

  if (rooted) out += kSeparator;
  // Without this, "a\..\C:x" would clean to "C:x", a path on drive C.
  if (volumeLength == 0 && !rooted && !elements.empty() && StartsWithDrive(elements.front())) {
    out += ".\\";
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += elements[i];
  }
  if (elements.empty() && !rooted) out += '.';
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  std::string_view first;
  for (const std::string_view element : elements) {
    if (element.empty()) continue;
    if (joined.empty()) {
      first = element;
    } else if (joined.size() != 2 || !StartsWithDrive(joined)) {
      // A bare drive takes the next element as is: "C:" and "a" make "C:a", the
      // current folder of drive C, not "C:\a".
      joined += kSeparator;
    }
    joined += element;
  }
  if (joined.empty()) return joined;
  // Separators from different elements must not meet to form a share: "\" and
  // "host\share" name "\host\share" on the current drive.
  if (UncVolumeLength(first) == 0 && joined.size() >= 2 && IsSeparator(joined[0]) &&
      IsSeparator(joined[1])) {
    std::size_t firstKept = 0;
    while (firstKept + 1 < joined.size() && IsSeparator(joined[firstKept + 1])) ++firstKept;
    joined.erase(0, firstKept);
  }
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t volumeLength = VolumeLength(path);
  std::size_t end = path.size();
  while (end > volumeLength && !IsSeparator(path[end - 1])) --end;
  return Clean(path.substr(0, end));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path));
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  path.remove_prefix(start);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

bool IsAbs(std::string_view path) {
  const std::size_t volumeLength = VolumeLength(path);
  if (volumeLength > 2) return true;
  return volumeLength == 2 && path.size() > 2 && IsSeparator(path[2]);
}

bool IsSpecialFileName(std::string_view name) {
  if (name.ends_with('.') || name.ends_with(' ')) return true;
  // Windows drops the extension and the blanks before it when it looks for a device.
  std::string base = text::AsciiUpper(name.substr(0, name.find('.')));
  while (base.ends_with(' ')) base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> elements;
  std::string current;
  for (const char c : path) {
    if (!IsSeparator(c)) {
      current += c;
    } else if (!current.empty()) {
      elements.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) elements.push_back(std::move(current));
  return elements;
}

}  // namespace fendrel::winpath
