#pragma once

// A parsed JSON value that keeps object members in document order, duplicates
// included, so that records can be read by "the later key wins".

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::json {

struct ObjectMember;

struct Node {
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  std::string text;  // a string's value, or a floating-point number as written
  std::vector<Node> items;
  std::vector<ObjectMember> members;
};

struct ObjectMember {
  std::string key;
  Node value;
};

// Whether the object member reached through `keys` (the keys from the root
// down to it; arrays add none) is wanted.
using MemberFilter = std::function<bool(std::span<const std::string> keys)>;

// Parses the first JSON value of `text`; whatever follows it is not read. Bytes
// that are not UTF-8 read as U+FFFD; nesting deeper than 1000 levels is refused.
// Members `wanted` refuses are checked for syntax but not kept, so a file full
// of what no reader looks at costs no memory.
Result<Node> ParseFirstValue(std::string_view text, const MemberFilter& wanted = nullptr);

// How a value is named in messages: "string", "number 1.5", "array", ...
std::string Describe(const Node& node);

}  // namespace fendrel::json
