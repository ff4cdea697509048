#include "base/winpath/winpath.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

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

// The simple case folding, made from the Unicode data by cmake/case_folding.cmake.
struct CaseFold {
  char32_t from;
  char32_t to;
};
constexpr CaseFold kCaseFolding[] = {
#include "base/winpath/case_folding.inc"
};

char32_t Fold(char32_t c) {
  const auto* found =
      std::lower_bound(std::begin(kCaseFolding), std::end(kCaseFolding), c,
                       [](const CaseFold& row, char32_t v) { return row.from < v; });
  return found != std::end(kCaseFolding) && found->from == c ? found->to : c;
}

// The code point of one valid UTF-8 sequence (text::Utf8SequenceLength).
char32_t DecodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t v) { out += static_cast<char>(v); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// The characters a short name holds besides letters and digits.
bool IsShortNameCharacter(char c) {
  return IsAsciiLetter(c) || text::IsAsciiDigit(c) ||
         std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

bool AllShortNameCharacters(std::string_view part) {
  return std::all_of(part.begin(), part.end(), IsShortNameCharacter);
}

// Whether every letter of `part` has one case: "readme" and "README" are kept
// as their own short name, "ReadMe" gets one made.
bool OneCase(std::string_view part) {
  const bool lower =
      std::any_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool upper =
      std::any_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return !(lower && upper);
}

// Whether Windows keeps `element` as its own short name: a valid 8.3 name.
bool IsPlainShortName(std::string_view element) {
  const std::size_t dot = element.find('.');
  const std::string_view base = element.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : element.substr(dot + 1);
  return !base.empty() && base.size() <= 8 && extension.size() <= 3 &&
         (dot == std::string_view::npos || !extension.empty()) && AllShortNameCharacters(base) &&
         AllShortNameCharacters(extension) && OneCase(base) && OneCase(extension);
}

// `part` as the start of a generated short name: letters upper-cased, blanks
// and dots dropped, what a short name cannot hold (non-ASCII characters, whole,
// included) made '_'.
std::string ShortNameText(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size();) {
    const char c = part[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = text::Utf8SequenceLength(part.substr(i));
      out += '_';
      i += n == 0 ? 1 : n;
      continue;
    }
    ++i;
    if (c == ' ' || c == '.') continue;
    out += IsShortNameCharacter(c) ? text::AsciiUpper(c) : '_';
  }
  return out;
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
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == device) return true;
  }
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  // ¹ ² ³ (U+00B9, U+00B2, U+00B3) name the same ports as 1 2 3.
  return (digit.size() == 1 && text::IsAsciiDigit(digit[0])) || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

NameFault CheckFileName(std::string_view element) {
  if (!text::IsValidUtf8(element)) return NameFault::kNotUtf8;
  for (const char c : element) {
    if (static_cast<unsigned char>(c) < 0x20) return NameFault::kControlCharacter;
  }
  if (element.find(':') != std::string_view::npos) return NameFault::kStream;
  if (element.find_first_of("<>\"/\\|?*") != std::string_view::npos) {
    return NameFault::kReservedCharacter;
  }
  if (IsSpecialFileName(element)) return NameFault::kSpecial;
  return NameFault::kNone;
}

std::string FoldCase(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      folded += text::AsciiLower(text[i]);
      ++i;
      continue;
    }
    const std::size_t n = text::Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      folded += text[i];
      ++i;
      continue;
    }
    AppendUtf8(folded, Fold(DecodeUtf8(text.substr(i, n))));
    i += n;
  }
  return folded;
}

std::vector<std::string> ShortNameKeys(std::string_view element) {
  const std::size_t dot = element.find('.');
  const std::string_view base = element.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : element.substr(dot + 1);
  if (base.size() < 3 || base.size() > 8 || extension.size() > 3 ||
      (dot != std::string_view::npos && extension.empty()) || !AllShortNameCharacters(base) ||
      !AllShortNameCharacters(extension)) {
    return {};
  }
  const std::size_t tilde = base.rfind('~');
  if (tilde == 0 || tilde == std::string_view::npos || tilde + 1 == base.size()) return {};
  for (const char c : base.substr(tilde + 1)) {
    if (!text::IsAsciiDigit(c)) return {};
  }
  const std::string prefix = text::AsciiUpper(base.substr(0, tilde));
  const std::string ext = text::AsciiUpper(extension);
  std::vector<std::string> keys{prefix + "." + ext};
  // Past a few collisions Windows keeps one or two letters and four hex digits
  // of a hash of the long name.
  if (prefix.size() >= 5 && std::all_of(prefix.end() - 4, prefix.end(), [](char c) {
        return text::IsAsciiDigit(c) || (c >= 'A' && c <= 'F');
      })) {
    keys.push_back(prefix.substr(0, prefix.size() - 4) + "." + ext);
  }
  return keys;
}

std::vector<std::string> LongNameKeys(std::string_view element) {
  if (IsPlainShortName(element)) return {};
  while (element.starts_with('.')) element.remove_prefix(1);
  const std::size_t dot = element.rfind('.');
  const std::string base = ShortNameText(element.substr(0, dot));
  const std::string ext =
      dot == std::string_view::npos ? std::string() : ShortNameText(element.substr(dot + 1));
  const std::string_view ext3 = std::string_view(ext).substr(0, 3);
  std::vector<std::string> keys;
  for (std::size_t k = 1; k <= std::min<std::size_t>(6, base.size()); ++k) {
    keys.push_back(base.substr(0, k) + "." + std::string(ext3));
  }
  return keys;
}

bool MayBeShortNameOf(std::string_view shortName, std::string_view longName) {
  const std::vector<std::string> longKeys = LongNameKeys(longName);
  for (const std::string& key : ShortNameKeys(shortName)) {
    if (std::find(longKeys.begin(), longKeys.end(), key) != longKeys.end()) return true;
  }
  return false;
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
