#pragma once

// A package larger than 32-bit sizes can count, for the tests of what a 32-bit
// program does with it: a zip with a stored member of zeros of any size, which
// the file system keeps as a hole, so that it takes no disk and is written at
// once. Zip64 records carry the sizes and offsets past 4 GiB.

#include <cstdint>
#include <filesystem>

#include "base/error/error.hpp"

namespace fendrel::machine_tool {

// Writes `zip` with two entries: VOVARU\large.bin (`size` zero bytes, stored)
// and after it VOVARU\version.txt ("large\r\n").
Result<> WriteLargePackage(const std::filesystem::path& zip, std::uint64_t size);

}  // namespace fendrel::machine_tool
