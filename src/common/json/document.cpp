#include "common/json/document.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace fendrel::json {
namespace {

constexpr std::size_t kMaxDepth = 1000;

// "[json.exception.parse_error.101] parse error at ...; last read: '...'": what
// follows the tag, and never the text read, which may hold a password.
std::string ParserMessage(std::string_view what) {
  if (const auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  if (const auto read = what.find("; last read:"); read != std::string_view::npos) {
    what = what.substr(0, read);
  }
  return std::string(what);
}

// Builds Nodes from the parser's events.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const MemberFilter& wanted) : wanted_(wanted) {}

  bool null() override { return Add(Node{}); }
  bool boolean(bool value) override {
    if (Skipping()) return SkipScalar();
    Node node{.kind = Node::Kind::kBoolean};
    node.boolean = value;
    return Add(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    if (Skipping()) return SkipScalar();
    Node node{.kind = Node::Kind::kInteger};
    node.integer = value;
    return Add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (Skipping()) return SkipScalar();
    Node node{.kind = Node::Kind::kUnsigned};
    node.unsignedInteger = value;
    return Add(std::move(node));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    if (Skipping()) return SkipScalar();
    Node node{.kind = Node::Kind::kFloat};
    node.text = raw;
    return Add(std::move(node));
  }
  bool string(string_t& value) override {
    if (Skipping()) return SkipScalar();
    Node node{.kind = Node::Kind::kString};
    node.text = std::move(value);
    return Add(std::move(node));
  }
  bool binary(binary_t&) override { return Refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return Open(Node::Kind::kObject); }
  bool key(string_t& name) override {
    if (skipDepth_ > 0) return true;
    keys_.push_back(std::move(name));
    if (wanted_ && !wanted_(keys_)) {
      keys_.pop_back();
      skipNext_ = true;
      return true;
    }
    open_.back()->members.push_back(ObjectMember{keys_.back(), Node{}});
    keyed_ = true;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return Refuse(ParserMessage(e.what()));
  }

  Node root;
  std::string error;

 private:
  // The place the next value goes: the root, the last key's value, or a new item.
  Node* Slot() {
    if (open_.empty()) return &root;
    Node* container = open_.back();
    if (container->kind == Node::Kind::kObject) return &container->members.back().value;
    return &container->items.emplace_back();
  }
  bool Skipping() const { return skipNext_ || skipDepth_ > 0; }
  bool SkipScalar() {
    skipNext_ = false;
    return true;
  }
  // A member's value that is not a container takes its key off the path.
  bool Add(Node node) {
    *Slot() = std::move(node);
    DropKey();
    return true;
  }
  void DropKey() {
    if (keyed_) keys_.pop_back();
    keyed_ = false;
  }
  bool Open(Node::Kind kind) {
    if (Skipping()) {
      skipNext_ = false;
      ++skipDepth_;
      return true;
    }
    if (open_.size() >= kMaxDepth) return Refuse("nesting deeper than 1000 levels");
    Node* node = Slot();
    node->kind = kind;
    open_.push_back(node);
    // The container's key stays on the path until it closes.
    keyedOpen_.push_back(keyed_);
    keyed_ = false;
    return true;
  }
  bool Close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    open_.pop_back();
    if (keyedOpen_.back()) keys_.pop_back();
    keyedOpen_.pop_back();
    return true;
  }
  bool Refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  const MemberFilter& wanted_;
  std::vector<Node*> open_;
  std::vector<std::string> keys_;  // of the open members, from the root
  std::vector<bool> keyedOpen_;    // whether each open container put a key on keys_
  bool keyed_ = false;             // the last key is waiting for its value
  bool skipNext_ = false;          // the next value belongs to an unwanted member
  std::size_t skipDepth_ = 0;      // containers open inside an unwanted member
};

}  // namespace

Result<Node> ParseFirstValue(std::string_view text, const MemberFilter& wanted) {
  // Bytes that are not UTF-8 are taken in as U+FFFD rather than refused.
  const std::string valid = text::ToValidUtf8(text);
  Builder builder(wanted);
  try {
    const bool strict = false;  // stop after the first value
    if (!nlohmann::json::sax_parse(valid.begin(), valid.end(), &builder,
                                   nlohmann::json::input_format_t::json, strict)) {
      return Fail(MakeError("invalid JSON: {}", builder.error));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(MakeError("invalid JSON: {}", ParserMessage(e.what())));
  }
  return std::move(builder.root);
}

std::string Describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBoolean:
      return "boolean";
    case Node::Kind::kInteger:
      return fmt::format("number {}", node.integer);
    case Node::Kind::kUnsigned:
      return fmt::format("number {}", node.unsignedInteger);
    case Node::Kind::kFloat:
      return fmt::format("number {}", node.text);
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace fendrel::json
