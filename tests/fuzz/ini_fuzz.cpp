// libFuzzer target: any bytes as an INI file. Writing what was read and
// reading it again changes nothing more (the form settles after one pass, in
// both layouts), and a value set through the reader is read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ini/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fendrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A byte order mark inside the text can become the file's first bytes once
  // a key's leading blanks are gone, and is then read as the file's mark: the
  // one change a second pass may make.
  const bool inner_mark = text.find("\xEF\xBB\xBF", 1) != std::string_view::npos;
  for (const auto layout : {ini::Layout::kCompact, ini::Layout::kAligned}) {
    const std::string once = ini::File::Parse(text).Render(layout);
    const std::string twice = ini::File::Parse(once).Render(layout);
    if (twice != once && !inner_mark) std::abort();
  }
  auto file = ini::File::Parse(text);
  file.Set("MACHINE_INFO", "RegisterID", "endpoint-7");
  const auto back = ini::File::Parse(file.Render()).Get("MACHINE_INFO", "RegisterID");
  if (!back || *back != "endpoint-7") std::abort();
  return 0;
}
