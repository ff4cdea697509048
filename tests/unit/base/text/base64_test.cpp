#include "base/text/base64.hpp"

#include <gtest/gtest.h>

namespace fendrel::text {
namespace {

TEST(Base64, DecodesWhatItEncodes) {
  const std::string samples[] = {"",
                                 "f",
                                 "fo",
                                 "foo",
                                 "foob",
                                 "fooba",
                                 "foobar",
                                 std::string("\0\xff\x10", 3),
                                 std::string(300, '\x7f')};
  for (const std::string& bytes : samples) {
    const auto decoded = DecodeBase64(Base64(bytes));
    EXPECT_FALSE(decoded.bad_at.has_value()) << Base64(bytes);
    EXPECT_EQ(decoded.bytes, bytes);
  }
}

TEST(Base64, NamesTheFirstByteThatCannotStandWhereItIs) {
  const struct {
    const char* text;
    std::size_t bad_at;
  } cases[] = {
      {"Zm9v!", 4},         // not in the alphabet
      {"Zm9", 3},           // cut short
      {"Zg=", 2},           // padding cut short
      {"Zg==Zm9v", 2},      // padding before the end
      {"Z===", 1},          // too few digits before the padding
      {"Zm9v\r\nYQ==", 4},  // a line end inside
      {"Zm-v", 2},          // the URL alphabet
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.bad_at.has_value()) << c.text;
    EXPECT_EQ(*decoded.bad_at, c.bad_at) << c.text;
  }
}

}  // namespace
}  // namespace fendrel::text
