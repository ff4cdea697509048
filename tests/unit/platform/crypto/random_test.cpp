// Random bytes from the system's source, the same on OpenSSL here and on
// BCrypt under Wine: as many as asked for, and never the same twice.

#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fendrel::crypto {
namespace {

TEST(RandomBytes, GivesAsManyAsAskedAndNeverTheSameTwice) {
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    auto bytes = RandomBytes(16);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    ASSERT_EQ(bytes->size(), 16u);
    EXPECT_TRUE(seen.insert(*bytes).second) << "a repeated draw";
  }
  // A source stuck on a few values (zeros, a counter's low bits) shows in a
  // long draw: 4096 random bytes take nearly all 256 values.
  auto many = RandomBytes(4096);
  ASSERT_TRUE(many.has_value());
  EXPECT_GT(std::set<char>(many->begin(), many->end()).size(), 200u);
}

}  // namespace
}  // namespace fendrel::crypto
