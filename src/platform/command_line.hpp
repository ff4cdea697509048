#pragma once

// The Windows command line of an argument vector: each argument that is empty
// or holds a blank, a tab or a double quote is quoted whole, with the
// backslashes before a quote doubled, so that the program's own parsing gives
// back the same vector.

#include <string>
#include <vector>

namespace fendrel::platform {

std::string QuoteArgument(const std::string& argument);
std::string CommandLine(const std::vector<std::string>& arguments);

}  // namespace fendrel::platform
