/*
 * Converts between parsed JSON nodes and the plain field types that records are made of. Each
 * DecodeValue checks the node's kind, then stores into the field; on failure the field keeps its
 * old value and the error comes from TypeError. EncodeValue goes the other way, and DescribeValue
 * turns encoded values into log text.
 */
#include "common/json/record.hpp"

#include <limits>

namespace fendrel::json {
namespace {

// An integer node's value when it lies within [low, high].
std::optional<std::int64_t> IntegerWithin(const Node& node, std::int64_t low, std::int64_t high) {
  if (node.kind == Node::Kind::kInteger && node.integer >= low && node.integer <= high) {
    return node.integer;
  }
  // The parser reports integers without a minus sign as unsigned, so a plain 5 comes this way.
  // Comparing as unsigned refuses values above the signed range instead of wrapping them, and the
  // check on high keeps a negative bound from becoming a huge one.
  if (node.kind == Node::Kind::kUnsigned && high >= 0 &&
      node.unsignedInteger <= static_cast<std::uint64_t>(high)) {
    return static_cast<std::int64_t>(node.unsignedInteger);
  }
  return std::nullopt;
}

template <typename Int>
Result<> DecodeInteger(const Node& node, Int& out, const std::string& path,
                       std::string_view expected) {
  if (node.kind == Node::Kind::kNull) return {};
  // The limits of the field's own type are the range, so the cast below loses nothing: 3000000000
  // fails for a 32-bit field and fits a 64-bit one.
  const auto value =
      IntegerWithin(node, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
  if (!value) return Fail(TypeError(path, expected, node));
  out = static_cast<Int>(*value);
  return {};
}

}  // namespace

Error TypeError(const std::string& path, std::string_view expected, const Node& found) {
  // Describe gives only the kind of a string, so its content stays out of the message.
  return MakeError("json: cannot read {} into \"{}\": expected {}", Describe(found), path,
                   expected);
}

Result<> DecodeValue(const Node& node, std::string& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kString) return Fail(TypeError(path, "text", node));
  out = node.text;
  return {};
}

Result<> DecodeValue(const Node& node, bool& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kBoolean) return Fail(TypeError(path, "true or false", node));
  out = node.boolean;
  return {};
}

Result<> DecodeValue(const Node& node, std::int32_t& out, const std::string& path) {
  return DecodeInteger(node, out, path, "a 32-bit integer");
}

Result<> DecodeValue(const Node& node, std::int64_t& out, const std::string& path) {
  return DecodeInteger(node, out, path, "a 64-bit integer");
}

Result<> DecodeValue(const Node& node, std::vector<std::string>& out, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kArray) return Fail(TypeError(path, "a list of text", node));
  // Filled aside so that a bad item leaves the field untouched. A null item has empty text and
  // reads as "": ["a", null] gives "a" and "".
  std::vector<std::string> values(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const Node& item = node.items[i];
    if (item.kind != Node::Kind::kNull && item.kind != Node::Kind::kString) {
      return Fail(TypeError(fmt::format("{}[{}]", path, i), "text", item));
    }
    values[i] = item.text;
  }
  out = std::move(values);
  return {};
}

// Never fails: any kind but a string, numbers included, gives INFO.
Result<> DecodeValue(const Node& node, logger::LogLevel& out, const std::string&) {
  // The level rule reads the raw token; a string's token is its quoted text.
  out = node.kind == Node::Kind::kString
            ? logger::LevelFromJSONToken(nlohmann::json(node.text).dump())
            : logger::INFO;
  return {};
}

nlohmann::ordered_json EncodeValue(const std::string& value) {
  return value;
}
nlohmann::ordered_json EncodeValue(bool value) {
  return value;
}
nlohmann::ordered_json EncodeValue(std::int32_t value) {
  return value;
}
nlohmann::ordered_json EncodeValue(std::int64_t value) {
  return value;
}
nlohmann::ordered_json EncodeValue(const std::vector<std::string>& value) {
  return value;
}
nlohmann::ordered_json EncodeValue(const logger::LogLevel& value) {
  // The level's value is itself JSON text, so it is parsed; returning it as a string would quote
  // it a second time. Text that is not JSON would throw here.
  return nlohmann::ordered_json::parse(logger::Effective(value).value);
}

// Calls itself for items and members: {"A":["x","y"],"B":null} becomes {A:[x y] B:<nil>}. Without
// quotes, ["a b"] and ["a","b"] look the same, so the result is for reading, not for parsing back.
std::string DescribeValue(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  if (value.is_array()) {
    std::string text = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) text += ' ';
      first = false;
      text += DescribeValue(item);
    }
    return text + "]";
  }
  if (value.is_object()) {
    std::string text = "{";
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) text += ' ';
      text += it.key() + ":" + DescribeValue(*it);
    }
    return text + "}";
  }
  // Numbers and booleans are left by now, and their JSON form has no quotes.
  return value.dump();
}

}  // namespace fendrel::json
