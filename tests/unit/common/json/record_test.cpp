/*
 * Checks two ways of reading JSON text and one of writing it. ParseFirstValue turns text into a
 * tree of Node values, leaving out members that an optional filter rejects. Decode fills a C++
 * record instead, matching keys against the field table that the record's static Fields() returns,
 * and ToJSON walks the same kind of table to write a record out. Failures come back as results
 * whose Text() is matched by substring, so the tests fix the telling part of a message and leave
 * the rest free.
 */
#include "common/json/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

namespace {

namespace json = fendrel::json;
using json::Node;
using testing::HasSubstr;

TEST(ParseFirstValue, ReadsOnlyTheFirstValueAndKeepsDuplicateKeysInOrder) {
  auto node = json::ParseFirstValue(R"({"a":1,"A":2,"a":3} {"ignored":true} garbage)");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  ASSERT_EQ(node->kind, Node::Kind::kObject);
  std::vector<std::string> keys;
  for (const auto& member : node->members) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "A", "a"}));
  // The repeated "a" has its own slot at index 2 with its own value; it is neither merged into
  // index 0 nor does it overwrite it.
  EXPECT_EQ(node->members[2].value.unsignedInteger, 3u);
}

TEST(ParseFirstValue, Errors) {
  // The password row holds a raw tab inside the string, which JSON only allows in escaped form.
  // 1e999 is well formed but too large for a double. The last row opens 1001 arrays, one more than
  // the limit.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "invalid JSON: "},
      {"   ", "invalid JSON: "},
      {"{\"a\":}", "invalid JSON: "},
      {"{\"Password\":\"hunter2\tsecret\"}", "invalid JSON: "},
      {"1e999", "invalid JSON: "},
      {std::string(1001, '[') + std::string(1001, ']'), "nesting deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    auto node = json::ParseFirstValue(c.text);
    ASSERT_FALSE(node.has_value()) << c.text;
    EXPECT_THAT(node.error().Text(), HasSubstr(c.expected)) << c.text;
    // The message never quotes the text it read: it may hold a password.
    EXPECT_THAT(node.error().Text(), testing::Not(HasSubstr("hunter2")));
  }
  // Exactly 1000 levels still parse, so together with the 1001 row above this pins the limit from
  // both sides.
  EXPECT_TRUE(json::ParseFirstValue(std::string(1000, '[') + std::string(1000, ']')).has_value());
}

TEST(ParseFirstValue, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // The byte E9 would start a three-byte UTF-8 sequence, but the closing quote follows at once, so
  // it reads as U+FFFD, the bytes EF BF BD. Four backslashes here are two in the JSON text and one
  // in the value.
  auto node = json::ParseFirstValue("{\"path\":\"C:\\\\Programm\xe9\"}");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  EXPECT_EQ(node->members[0].value.text, "C:\\Programm\xEF\xBF\xBD");
}

// Every key path the filter was asked about, and the parsed value written back
// as compact JSON.
TEST(ParseFirstValue, UnwantedMembersAreCheckedButNotKept) {
  std::vector<std::string> asked;
  // The filter gets the keys from the outermost down to the member in question. It decides on the
  // last key alone, so "skip" is rejected at whatever depth it stands.
  const json::MemberFilter wanted = [&](std::span<const std::string> keys) {
    std::string path;
    for (const auto& key : keys) path += "/" + key;
    asked.push_back(path);
    return keys.back() != "skip";
  };
  auto node = json::ParseFirstValue(
      R"({"a":{"skip":{"deep":[1,{"x":2}]},"b":[{"c":1},{"skip":2}]},"skip":[[{}]],"d":null})",
      wanted);
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  // A parent is asked about before its children, in text order. List elements add no key of their
  // own: the "c" inside the first element of "b" is /a/b/c. Nothing below a rejected member is
  // asked about, so /a/skip/deep does not appear.
  EXPECT_EQ(asked, (std::vector<std::string>{"/a", "/a/skip", "/a/b", "/a/b/c", "/a/b/skip",
                                             "/skip", "/d"}));
  ASSERT_EQ(node->members.size(), 2u);
  const Node& a = node->members[0].value;
  ASSERT_EQ(a.members.size(), 1u);
  EXPECT_EQ(a.members[0].key, "b");
  ASSERT_EQ(a.members[0].value.items.size(), 2u);
  EXPECT_EQ(a.members[0].value.items[0].members.size(), 1u);
  // The second element loses its only member but stays in the list as an empty object, so the
  // elements keep their positions.
  EXPECT_TRUE(a.members[0].value.items[1].members.empty());
  EXPECT_EQ(node->members[1].key, "d");
  // What is not kept must still be JSON.
  EXPECT_FALSE(json::ParseFirstValue(R"({"skip":{"deep":[1,}})", wanted).has_value());
}

// The record used as a field of another one, once directly and once as an optional. Its table
// holds a pointer to member rather than an address, so the one static table serves every Inner.
struct Inner {
  std::int32_t Port = 0;
  static const json::FieldTable<Inner>& Fields() {
    static const json::FieldTable<Inner> fields{json::Member("Port", &Inner::Port)};
    return fields;
  }
};

// Has one field of each kind the tests decode: text, flag, both integer widths, list, nested
// record and optional record. A new field also needs an entry in Fields(), since the table is what
// ties a key to a member, and the order there is the order ToJSON writes.
struct Sample {
  std::string Name;
  bool Flag = false;
  std::int32_t Small = 0;
  std::int64_t Large = 0;
  std::vector<std::string> List;
  Inner Nested;
  std::optional<Inner> Maybe;
  static const json::FieldTable<Sample>& Fields() {
    static const json::FieldTable<Sample> fields{
        json::Member("Name", &Sample::Name),   json::Member("Flag", &Sample::Flag),
        json::Member("Small", &Sample::Small), json::Member("Large", &Sample::Large),
        json::Member("List", &Sample::List),   json::Member("Nested", &Sample::Nested),
        json::Member("Maybe", &Sample::Maybe),
    };
    return fields;
  }
};

TEST(Decode, TypeAndRangeErrorsNameTheKeyAndTheExpectedType) {
  // The integer rows lie one step outside the range: 2147483648 is one above the 32-bit maximum
  // and -2147483649 one below the minimum. 1e3 equals a whole number but is refused because of how
  // it is written. Names in messages are paths: "List[1]" counts from zero, "Maybe.Port" joins the
  // keys with a dot, and the document itself has the empty name.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"Name": 1})", R"(cannot read number 1 into "Name": expected text)"},
      {R"({"Flag": "true"})", R"(cannot read string into "Flag": expected true or false)"},
      {R"({"Small": 1.5})", R"(cannot read number 1.5 into "Small": expected a 32-bit integer)"},
      {R"({"Small": 2147483648})", R"("Small": expected a 32-bit integer)"},
      {R"({"Small": -2147483649})", R"("Small": expected a 32-bit integer)"},
      {R"({"Large": 9223372036854775808})", R"("Large": expected a 64-bit integer)"},
      {R"({"Large": 1e3})", R"("Large": expected a 64-bit integer)"},
      {R"({"List": "x"})", R"(cannot read string into "List": expected a list of text)"},
      {R"({"List": ["a", 2]})", R"("List[1]": expected text)"},
      {R"({"Nested": []})", R"(cannot read array into "Nested": expected an object)"},
      {R"({"Maybe": {"Port": "80"}})", R"("Maybe.Port": expected a 32-bit integer)"},
      {R"([])", R"(cannot read array into "": expected an object)"},
  };
  for (const auto& c : cases) {
    // Each row gets a new record, so nothing an earlier row managed to fill carries over.
    Sample sample;
    auto read = json::Decode(c.text, sample);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_THAT(read.error().Text(), HasSubstr(c.expected)) << c.text;
  }
}

TEST(Decode, RangeLimitsAndNullsAreAccepted) {
  Sample sample;
  // Set beforehand to tell a null that leaves the field alone from one that clears it.
  sample.Name = "kept";
  ASSERT_TRUE(json::Decode(R"({"Name": null, "Small": -2147483648, "Large": 9223372036854775807,
                               "List": ["a", null], "Nested": null, "Maybe": {"Port": 8080}})",
                           sample)
                  .has_value());
  EXPECT_EQ(sample.Name, "kept");
  EXPECT_EQ(sample.Small, -2147483648);
  EXPECT_EQ(sample.Large, 9223372036854775807);
  // A null list element still takes its place, as an empty text, so the list keeps its length of
  // two.
  EXPECT_EQ(sample.List, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(sample.Maybe.has_value());
  EXPECT_EQ(sample.Maybe->Port, 8080);
}

TEST(Decode, KeysMatchExactlyFirstThenIgnoringCaseAndTheLaterWins) {
  Sample sample;
  ASSERT_TRUE(
      json::Decode(R"({"name": "a", "Name": "b", "NAME": "c", "Unknown": 1})", sample).has_value());
  // All three spellings match the one field, in the order a, b, c. The exact "Name" does not
  // protect its value from the inexact "NAME" that comes after it.
  EXPECT_EQ(sample.Name, "c");
  ASSERT_TRUE(json::Decode(R"({"NAME": "x", "Name": "y"})", sample).has_value());
  EXPECT_EQ(sample.Name, "y");
}

// Two fields whose names differ only in case, so a test can see which one a key picks. Their order
// in the table matters too: "name" matches both when case is ignored and goes to the first.
struct TwoSpellings {
  std::string Name;
  std::string NAME;
  static const json::FieldTable<TwoSpellings>& Fields() {
    static const json::FieldTable<TwoSpellings> fields{json::Member("Name", &TwoSpellings::Name),
                                                       json::Member("NAME", &TwoSpellings::NAME)};
    return fields;
  }
};

TEST(Decode, AnExactMatchWinsOverAMatchIgnoringCase) {
  TwoSpellings record;
  ASSERT_TRUE(json::Decode(R"({"NAME": "upper", "name": "lower"})", record).has_value());
  EXPECT_EQ(record.NAME, "upper");
  EXPECT_EQ(record.Name, "lower");  // no exact match: the first field ignoring case
}

// Fields never set are written with their defaults, and the empty optional appears as null instead
// of being left out. The expected order is not alphabetical, so the result must keep insertion
// order.
TEST(Encode, FieldsInTableOrder) {
  Sample sample;
  sample.Name = "n";
  sample.List = {"a"};
  EXPECT_EQ(json::ToJSON(sample).dump(),
            R"({"Name":"n","Flag":false,"Small":0,"Large":0,"List":["a"],"Nested":{"Port":0},)"
            R"("Maybe":null})");
}

}  // namespace
