#pragma once

// Reading and writing records through field tables. A record type declares its
// fields once:
//
//   struct PluginPath {
//     std::string installBrevik;
//     static const json::FieldTable<PluginPath>& Fields();
//   };
//   const json::FieldTable<PluginPath>& PluginPath::Fields() {
//     static const json::FieldTable<PluginPath> fields{
//         json::Member("installBrevik", &PluginPath::installBrevik)};
//     return fields;
//   }
//
// Reading rules: keys match fields exactly, otherwise ignoring letter case; a
// later key wins; unknown keys are ignored; absent keys leave fields as they
// are; null leaves a field as it is (a log level reads null as INFO); a value of
// the wrong type, a fraction for an integer or a number out of the field's
// range fails the read with an error naming the key and the expected type.
// Writing: an object with the fields in table order.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/text/ascii.hpp"
#include "common/json/document.hpp"
#include "common/json/fields.hpp"
#include "common/logger/level.hpp"

namespace fendrel::json {

template <typename R>
struct Field {
  std::string_view key;
  std::function<Result<>(const Node&, R&, const std::string& path)> read;
  std::function<nlohmann::ordered_json(const R&)> write;
  // Whether a member at `keys` below this field's value is read.
  std::function<bool(std::span<const std::string> keys)> reads;
};

template <typename R>
concept Record = requires {
  { R::Fields() } -> std::same_as<const FieldTable<R>&>;
};

template <typename T>
struct IsOptionalRecord : std::false_type {};
template <Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

// The error for a value of the wrong kind at `path` ("WebClientConfig.Port").
Error TypeError(const std::string& path, std::string_view expected, const Node& found);

Result<> DecodeValue(const Node& node, std::string& out, const std::string& path);
Result<> DecodeValue(const Node& node, bool& out, const std::string& path);
Result<> DecodeValue(const Node& node, std::int32_t& out, const std::string& path);
Result<> DecodeValue(const Node& node, std::int64_t& out, const std::string& path);
Result<> DecodeValue(const Node& node, std::vector<std::string>& out, const std::string& path);
Result<> DecodeValue(const Node& node, logger::LogLevel& out, const std::string& path);

nlohmann::ordered_json EncodeValue(const std::string& value);
nlohmann::ordered_json EncodeValue(bool value);
nlohmann::ordered_json EncodeValue(std::int32_t value);
nlohmann::ordered_json EncodeValue(std::int64_t value);
nlohmann::ordered_json EncodeValue(const std::vector<std::string>& value);
nlohmann::ordered_json EncodeValue(const logger::LogLevel& value);

// The field a key names: the exact match, otherwise the first that matches
// ignoring letter case; null when none does.
template <typename R>
const Field<R>* FindField(const FieldTable<R>& fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  for (const auto& field : fields) {
    if (text::EqualFold(field.key, key)) return &field;
  }
  return nullptr;
}

// Whether reading a record of type R looks at the member at `keys`: only
// members that name a field, down through nested records.
template <Record R>
bool ReadsMember(std::span<const std::string> keys) {
  const Field<R>* field = FindField(R::Fields(), keys.front());
  return field != nullptr && (keys.size() == 1 || field->reads(keys.subspan(1)));
}

// The same below a field of type M: every member of a value that is not a record.
template <typename M>
bool ReadsBelow(std::span<const std::string> keys) {
  if constexpr (Record<M>) {
    return ReadsMember<M>(keys);
  } else if constexpr (IsOptionalRecord<M>::value) {
    return ReadsMember<typename M::value_type>(keys);
  } else {
    return true;
  }
}

template <Record R>
Result<> DecodeValue(const Node& node, R& record, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  if (node.kind != Node::Kind::kObject) return Fail(TypeError(path, "an object", node));
  for (const ObjectMember& member : node.members) {
    const Field<R>* field = FindField(R::Fields(), member.key);
    if (field == nullptr) continue;
    const std::string fieldPath =
        path.empty() ? std::string(field->key) : path + "." + std::string(field->key);
    if (auto read = field->read(member.value, record, fieldPath); !read) return read;
  }
  return {};
}

// An absent nested record becomes present when its key holds an object.
template <Record R>
Result<> DecodeValue(const Node& node, std::optional<R>& record, const std::string& path) {
  if (node.kind == Node::Kind::kNull) return {};
  R value = record.value_or(R{});
  if (auto read = DecodeValue(node, value, path); !read) return read;
  record = std::move(value);
  return {};
}

template <Record R>
nlohmann::ordered_json EncodeValue(const R& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& field : R::Fields()) object[std::string(field.key)] = field.write(record);
  return object;
}

template <Record R>
nlohmann::ordered_json EncodeValue(const std::optional<R>& record) {
  return record ? EncodeValue(*record) : nlohmann::ordered_json(nullptr);
}

// A field of a record, read and written by the overloads above.
template <typename R, typename M>
Field<R> Member(std::string_view key, M R::*member) {
  return {key,
          [member](const Node& node, R& record, const std::string& path) {
            return DecodeValue(node, record.*member, path);
          },
          [member](const R& record) { return EncodeValue(record.*member); },
          [](std::span<const std::string> keys) { return ReadsBelow<M>(keys); }};
}

// Reads the first JSON value of `text` into `record`; null leaves it as it is.
template <Record R>
Result<> Decode(std::string_view text, R& record) {
  auto node = ParseFirstValue(text, ReadsMember<R>);
  if (!node) return Fail(node.error());
  return DecodeValue(*node, record, "");
}

// The same for a record that may be absent: null gives no record.
template <Record R>
Result<std::optional<R>> DecodeOptional(std::string_view text) {
  auto node = ParseFirstValue(text, ReadsMember<R>);
  if (!node) return Fail(node.error());
  std::optional<R> record;
  if (auto read = DecodeValue(*node, record, ""); !read) return Fail(read.error());
  return record;
}

template <typename T>
nlohmann::ordered_json ToJSON(const T& value) {
  return EncodeValue(value);
}

// A value as log lines show a record field by field: {Name:value Other:[a b]},
// texts without quotes, null as <nil>.
std::string DescribeValue(const nlohmann::ordered_json& value);

template <Record R>
std::string DescribeRecord(const R& record) {
  return DescribeValue(EncodeValue(record));
}

}  // namespace fendrel::json
