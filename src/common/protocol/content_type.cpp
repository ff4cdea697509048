/*
 * Guesses a body's content type from its leading bytes. The tests run from specific to general,
 * and the first match wins: HTML tags, XML, fixed signatures, the two RIFF formats, then a scan
 * for binary bytes that decides between plain text and unknown data.
 */
#include "common/protocol/content_type.hpp"

#include <array>

namespace fendrel::protocol {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLength = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that mark data as binary (control bytes other than white space and ESC).
bool IsBinaryByte(unsigned char c) {
  // The gaps in these ranges are tab, LF, FF, CR and ESC (0x1B), which may occur in text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// "<NAME" followed by a blank or ">", ignoring letter case, after leading white space.
bool StartsWithTag(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte beyond the tag is needed for the terminator check, so data that ends right after "<B"
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char c = data[k];
    // Folds only where the tag has a letter, so "<", "!" and "-" must match exactly. Tags must
    // therefore be written in upper case.
    if (tag[k] >= 'A' && tag[k] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tag[k]) return false;
  }
  // The terminator keeps a short tag from matching a longer name: "<Bold>" is not taken for "<B".
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Signatures matched byte for byte at the start of the data ("sv" keeps the NULs).
constexpr std::array kExact{
    Exact{"%PDF-"sv, "application/pdf"},
    Exact{"%!PS-Adobe-"sv, "application/postscript"},
    Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"},
    Exact{"OggS\x00"sv, "application/ogg"},
    Exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Exact{"ID3"sv, "audio/mpeg"},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr stops at the end of the data, so data shorter than the prefix compares unequal instead
  // of reading past it.
  return data.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // From here on, nothing past the limit counts: a NUL at offset 600 does not make the body
  // binary.
  data = data.substr(0, kSniffLength);
  for (const auto tag : kHtmlTags) {
    if (StartsWithTag(data, tag)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    // Unlike the HTML tags, this is case-sensitive and needs no terminator.
    if (StartsWith(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  // Signatures must come before the binary scan, because formats such as PNG, and UTF-16 text with
  // its zero bytes, would otherwise end up as octet-stream.
  for (const Exact& sig : kExact) {
    if (StartsWith(data, sig.prefix)) return std::string(sig.type);
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies and is skipped. The form name starts at
  // offset 8, so 8 + 6 gives the minimum of 14.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  // An empty body has no binary byte and so comes out as plain text.
  for (const char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace fendrel::protocol
